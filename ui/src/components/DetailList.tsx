import type { ReactNode } from "react";
import { cn } from "../lib/utils";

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
      <dd className={cn("selectable min-w-0 break-all", mono && "font-mono text-xs")}>{value}</dd>
    </>
  );
}
