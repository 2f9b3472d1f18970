import { useState } from "react";
import { ChevronDownIcon, ChevronRightIcon, OctagonAlertIcon, TriangleAlertIcon } from "lucide-react";
import type { AppError } from "../lib/types";
import { cn } from "../lib/utils";
import { CopyButton } from "./clipboard";

export function errorReportText(error: AppError): string {
  const head = `[${error.code}] ${error.message}`;
  return error.details ? `${head}\n\n${error.details}` : head;
}

interface ErrorAlertProps {
  error: AppError;
  title?: string;
  variant?: "error" | "warning";
  className?: string;
}

export function ErrorAlert({ error, title, variant = "error", className }: ErrorAlertProps) {
  const [open, setOpen] = useState(false);
  const Icon = variant === "error" ? OctagonAlertIcon : TriangleAlertIcon;
  return (
    <div
      role="alert"
      className={cn(
        "flex gap-3 rounded-lg border p-3 text-sm",
        variant === "error" ? "border-destructive/30 bg-destructive/5" : "border-warning/30 bg-warning/5",
        className,
      )}
    >
      <Icon className={cn("mt-0.5 size-4 shrink-0", variant === "error" ? "text-destructive" : "text-warning")} />
      <div className="min-w-0 flex-1 space-y-1">
        {title && <div className="font-medium">{title}</div>}
        <div className="selectable break-words whitespace-pre-wrap text-muted-foreground">{error.message}</div>
        {error.details && (
          <div>
            <button
              type="button"
              className="flex items-center gap-1 text-xs text-muted-foreground hover:text-foreground"
              aria-expanded={open}
              onClick={() => setOpen(!open)}
            >
              {open ? <ChevronDownIcon className="size-3.5" /> : <ChevronRightIcon className="size-3.5" />}
              Technical details
            </button>
            {open && (
              <pre className="mt-1 max-h-64 overflow-auto rounded-md bg-muted p-2 font-mono text-xs whitespace-pre-wrap">
                {error.details}
              </pre>
            )}
          </div>
        )}
      </div>
      <CopyButton text={errorReportText(error)} label="Copy error details" size="icon-xs" className="shrink-0" />
    </div>
  );
}
