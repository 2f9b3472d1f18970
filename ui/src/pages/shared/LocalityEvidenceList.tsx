import { CircleCheckIcon, CircleXIcon } from "lucide-react";
import type { LocalityReport } from "../../lib/types";
import { cn } from "../../lib/utils";

export function LocalityEvidenceList({ report }: { report: LocalityReport }) {
  return (
    <ul className="grid gap-2">
      {report.evidence.map((item, index) => (
        <li key={index} className="flex gap-2">
          {item.ok ? (
            <CircleCheckIcon aria-label="Confirmed" className="mt-0.5 size-4 shrink-0 text-success" />
          ) : (
            <CircleXIcon aria-label="Not confirmed" className="mt-0.5 size-4 shrink-0 text-muted-foreground" />
          )}
          <div className="min-w-0">
            <div className={cn("text-sm", !item.ok && "text-muted-foreground")}>{item.label}</div>
            <div className="selectable text-xs whitespace-pre-wrap text-muted-foreground">{item.detail}</div>
          </div>
        </li>
      ))}
    </ul>
  );
}
