import { Fragment } from "react";
import { cn } from "../lib/utils";

// A name or a path inside a line of text. It may break after "/", "." or "_", and inside a part
// only where that part is longer than the line; the words of prose around it break as words.
export function BreakableName({ text, className }: { text: string; className?: string }) {
  const parts = text.split(/(?<=[/._])/);
  return (
    <span className={cn("wrap-anywhere", className)}>
      {parts.map((part, i) => (
        <Fragment key={i}>
          {i > 0 && <wbr />}
          {part}
        </Fragment>
      ))}
    </span>
  );
}
