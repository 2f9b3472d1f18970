import type { ReactNode } from "react";
import {
  CircleCheckIcon,
  CirclePauseIcon,
  ClockIcon,
  Loader2Icon,
  OctagonXIcon,
  BanIcon,
} from "lucide-react";
import { destinationModeLabels, environmentLabels, labelOf, statusLabels } from "../lib/labels";
import { cn } from "../lib/utils";

const badgeBase =
  "inline-flex items-center gap-1 rounded-md border px-1.5 py-0.5 text-[11px] font-medium whitespace-nowrap";

const families = {
  red: "border-red-500/30 bg-red-500/10 text-red-700 dark:text-red-400",
  orange: "border-orange-500/30 bg-orange-500/10 text-orange-700 dark:text-orange-300",
  amber: "border-amber-500/30 bg-amber-500/10 text-amber-700 dark:text-amber-300",
  emerald: "border-emerald-500/30 bg-emerald-500/10 text-emerald-700 dark:text-emerald-300",
  blue: "border-blue-500/30 bg-blue-500/10 text-blue-600 dark:text-blue-300",
  violet: "border-violet-500/30 bg-violet-500/10 text-violet-600 dark:text-violet-300",
  zinc: "border-zinc-500/30 bg-zinc-500/10 text-zinc-600 dark:text-zinc-300",
  neutral: "border-border bg-muted text-muted-foreground",
  blocked: "border-red-500/40 bg-red-500/15 text-red-700 dark:text-red-300",
} as const;

function Badge({ family, children, className }: { family: keyof typeof families; children: ReactNode; className?: string }) {
  return <span className={cn(badgeBase, families[family], className)}>{children}</span>;
}

const environmentFamily: Record<string, keyof typeof families> = {
  production: "red",
  staging: "amber",
  development: "blue",
  local: "emerald",
};

export function EnvironmentBadge({ environment }: { environment: string }) {
  return (
    <Badge family={environmentFamily[environment] ?? "neutral"}>
      <span className="size-1.5 rounded-full bg-current" />
      {labelOf(environmentLabels, environment)}
    </Badge>
  );
}

const statusFamily: Record<string, keyof typeof families> = {
  pending: "neutral",
  validating: "blue",
  exporting: "blue",
  verifying: "blue",
  importing: "violet",
  completed: "emerald",
  failed: "red",
  cancelled: "zinc",
  interrupted: "amber",
};

export function StatusIcon({ status, className }: { status: string; className?: string }) {
  switch (status) {
    case "completed":
      return <CircleCheckIcon className={className} data-icon="completed" />;
    case "failed":
      return <OctagonXIcon className={className} data-icon="failed" />;
    case "cancelled":
      return <BanIcon className={className} data-icon="cancelled" />;
    case "interrupted":
      return <CirclePauseIcon className={className} data-icon="interrupted" />;
    case "pending":
      return <ClockIcon className={className} data-icon="pending" />;
    default:
      return <Loader2Icon className={cn("animate-spin", className)} data-icon="running" />;
  }
}

export function StatusBadge({ status }: { status: string }) {
  return (
    <Badge family={statusFamily[status] ?? "blue"}>
      <StatusIcon status={status} className="size-3" />
      {labelOf(statusLabels, status)}
    </Badge>
  );
}

const modeFamily: Record<string, keyof typeof families> = {
  create_new: "emerald",
  import_into_empty: "emerald",
  replace_local: "red",
  blocked: "blocked",
};

export function ModeBadge({ mode }: { mode: string }) {
  return <Badge family={modeFamily[mode] ?? "neutral"}>{labelOf(destinationModeLabels, mode)}</Badge>;
}

export function LocalityBadge({ remote }: { remote: boolean }) {
  return <Badge family={remote ? "orange" : "emerald"}>{remote ? "REMOTE" : "Verified local"}</Badge>;
}
