import type {
  ConnectionType,
  DestinationMode,
  Environment,
  OperationStage,
  OperationStatus,
  TlsMode,
} from "./types";

export const environmentLabels: Record<Environment, string> = {
  local: "Local",
  development: "Development",
  staging: "Staging",
  production: "Production",
};

export const connectionTypeLabels: Record<ConnectionType, string> = {
  local: "Local",
  direct_tcp: "Direct TCP",
  ssh_tunnel: "SSH Tunnel",
};

export const tlsModeLabels: Record<TlsMode, string> = {
  disabled: "Disabled",
  preferred: "Preferred",
  required: "Required (no verification)",
  verify_identity: "Verify CA and hostname",
};

export const statusLabels: Record<OperationStatus, string> = {
  pending: "Pending",
  validating: "Validating",
  exporting: "Exporting",
  verifying: "Verifying",
  importing: "Importing",
  completed: "Completed",
  failed: "Failed",
  cancelled: "Cancelled",
  interrupted: "Interrupted",
};

export const stageLabels: Record<OperationStage, string> = {
  connecting: "Connecting",
  inspecting: "Inspecting",
  exporting: "Exporting",
  verifying_export: "Verifying export",
  preparing_destination: "Preparing destination",
  importing: "Importing",
  verifying_restore: "Verifying restore",
  completed: "Completed",
};

export const destinationModeLabels: Record<DestinationMode, string> = {
  create_new: "Create new database",
  import_into_empty: "Import into empty database",
  replace_local: "Replace local database",
  blocked: "Blocked",
};

export const statusOrder: OperationStatus[] = [
  "pending",
  "validating",
  "exporting",
  "verifying",
  "importing",
  "completed",
  "failed",
  "cancelled",
  "interrupted",
];

// The statuses an operation ends in; in any other it is still running.
const finishedStatuses: ReadonlySet<string> = new Set<OperationStatus>(["completed", "failed", "cancelled", "interrupted"]);

export function isFinishedStatus(status: string): boolean {
  return finishedStatuses.has(status);
}

export const stageOrder: OperationStage[] = [
  "connecting",
  "inspecting",
  "exporting",
  "verifying_export",
  "preparing_destination",
  "importing",
  "verifying_restore",
  "completed",
];

// A value missing from a table shows nothing.
export function labelOf(table: Record<string, string>, value: string | null | undefined): string {
  if (value == null) return "";
  return Object.prototype.hasOwnProperty.call(table, value) ? table[value] : "";
}

// What the export file is, as the operation's record knows it; none for records from before it
// was kept.
export function exportKind(operation: { exportCompressed: boolean | null }): "compressed" | "uncompressed" | null {
  if (operation.exportCompressed === null) return null;
  return operation.exportCompressed ? "compressed" : "uncompressed";
}

export function exportSizeTitle(operation: { exportCompressed: boolean | null }): string {
  const kind = exportKind(operation);
  return kind ? `Size of the ${kind} export` : "Size of the export file";
}
