import { memo, useLayoutEffect, useMemo, useRef } from "react";
import { formatTime } from "../lib/format";
import type { OperationLogEntry } from "../lib/types";
import { cn } from "../lib/utils";
import { CopyButton } from "./clipboard";

interface LogViewProps {
  lines: OperationLogEntry[];
  follow?: boolean;
  terminal?: boolean;
  className?: string;
}

const FOLLOW_SLACK_PX = 80;

export function logText(lines: OperationLogEntry[]): string {
  return lines.map((line) => `${line.timestamp} [${line.level.toUpperCase()}] ${line.message}`).join("\n");
}

// Each line keeps one row while lines are added and the oldest dropped, so a new line renders
// one row instead of every row of a long log.
const lineIds = new WeakMap<OperationLogEntry, number>();
let nextLineId = 0;

function lineId(line: OperationLogEntry): number {
  let id = lineIds.get(line);
  if (id === undefined) {
    id = nextLineId++;
    lineIds.set(line, id);
  }
  return id;
}

const LogLine = memo(function LogLine({ line, terminal }: { line: OperationLogEntry; terminal: boolean }) {
  return (
    <div
      className={cn(
        "selectable flex gap-3 whitespace-pre-wrap",
        line.level === "error" && (terminal ? "text-red-400" : "text-red-700 dark:text-red-400"),
        line.level === "warn" && (terminal ? "text-amber-300" : "text-amber-700 dark:text-amber-300"),
      )}
    >
      <span className="shrink-0 opacity-60">{formatTime(line.timestamp)}</span>
      <span className="min-w-0 break-words">{line.message}</span>
    </div>
  );
});

export function LogView({ lines, follow = true, terminal = false, className }: LogViewProps) {
  const box = useRef<HTMLDivElement>(null);
  const nearBottom = useRef(true);
  const text = useMemo(() => logText(lines), [lines]);

  // Only a reader already at the bottom is kept there when new lines arrive.
  useLayoutEffect(() => {
    const element = box.current;
    if (follow && element && nearBottom.current) element.scrollTop = element.scrollHeight;
  }, [lines.length, follow]);

  const onScroll = () => {
    const element = box.current;
    if (element) nearBottom.current = element.scrollHeight - element.scrollTop - element.clientHeight <= FOLLOW_SLACK_PX;
  };

  return (
    // A column, so that the scroller takes the height the caller allows (fixed or at most) and
    // scrolls inside it instead of growing past it.
    <div className={cn("relative flex min-h-0 flex-col", className)}>
      <div className="absolute top-1 right-1 z-10">
        <CopyButton text={text} label="Copy log" size="icon-xs" />
      </div>
      <div
        ref={box}
        onScroll={onScroll}
        data-testid="log-view"
        className={cn(
          "min-h-0 flex-1 overflow-auto rounded-md p-3 font-mono text-xs",
          terminal ? "bg-zinc-950 text-zinc-300" : "bg-muted",
        )}
      >
        {lines.length === 0 ? (
          <div className="text-muted-foreground">No log entries yet.</div>
        ) : (
          lines.map((line) => <LogLine key={lineId(line)} line={line} terminal={terminal} />)
        )}
      </div>
    </div>
  );
}
