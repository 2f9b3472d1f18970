// The dashboard's statistics over the newest operations.
import { formatBytes, formatRelativeTime, MISSING } from "../../lib/format";
import { isFinishedStatus } from "../../lib/labels";
import type { CloneOperation, ConnectionProfile, Environment } from "../../lib/types";

export interface DashboardFigures {
  completed: string;
  successRate: string;
  dataCloned: string;
  // "Exports (compressed)" only when every export it sums is known to be compressed.
  dataClonedLabel: string;
  lastClone: string;
}

export function dashboardFigures(recent: CloneOperation[]): DashboardFigures {
  const finished = recent.filter((op) => isFinishedStatus(op.status));
  const completed = recent.filter((op) => op.status === "completed");
  const bytes = completed.reduce((sum, op) => sum + (op.exportSizeBytes ?? 0), 0);
  return {
    completed: String(completed.length),
    successRate: finished.length ? `${Math.round((completed.length / finished.length) * 100)}%` : MISSING,
    dataCloned: bytes > 0 ? formatBytes(bytes) : MISSING,
    dataClonedLabel: completed.every((op) => op.exportSizeBytes == null || op.exportCompressed === true)
      ? "Exports (compressed)"
      : "Exports on disk",
    lastClone: recent.length ? formatRelativeTime(recent[0].startedAt) : MISSING,
  };
}

const ENVIRONMENTS: Environment[] = ["local", "development", "staging", "production"];

export function profileCounts(profiles: ConnectionProfile[]): Array<{ environment: Environment; count: number }> {
  return ENVIRONMENTS.map((environment) => ({
    environment,
    count: profiles.filter((p) => p.environment === environment).length,
  })).filter((entry) => entry.count > 0);
}

export function runningHeading(count: number): string {
  return count === 1 ? "clone in progress" : "clones in progress";
}
