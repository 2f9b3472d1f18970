import type { ReactNode } from "react";
import { cn } from "../lib/utils";
import { BreakableName } from "./BreakableName";

export function DetailList({ children, className }: { children: ReactNode; className?: string }) {
  return (
    <dl className={cn("grid grid-cols-[minmax(110px,max-content)_1fr] gap-x-4 gap-y-1.5 text-sm", className)}>
      {children}
    </dl>
  );
}

export function DetailRow({ label, value, mono = false }: { label: ReactNode; value: ReactNode; mono?: boolean }) {
  return (
    <>
      <dt className="text-muted-foreground">{label}</dt>
      {/* A value without a space is a name, a path or a figure: it breaks after "/", "." or "_". */}
      <dd className={cn("selectable min-w-0 wrap-break-word", mono && "font-mono text-xs")}>
        {typeof value === "string" && !/\s/.test(value) ? <BreakableName text={value} /> : value}
      </dd>
    </>
  );
}
