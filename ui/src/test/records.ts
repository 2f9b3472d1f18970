import type { CloneOperation, ConnectionProfile, LogEvent, OperationStage, ProgressEvent } from "../lib/types";

export function operation(overrides: Partial<CloneOperation> = {}): CloneOperation {
  return {
    id: "op-1",
    sourceProfileId: "src",
    sourceProfileName: "Source",
    sourceDatabase: "shop",
    sourceEndpoint: "127.0.0.1:3306",
    destinationProfileId: "dst",
    destinationProfileName: "Destination",
    destinationDatabase: "shop_copy",
    destinationEndpoint: "127.0.0.1:3307",
    destinationIsRemote: false,
    destinationMode: "create_new",
    status: "validating",
    stage: "connecting",
    startedAt: "2026-03-01T10:00:00.000Z",
    completedAt: null,
    durationMs: null,
    exportSizeBytes: null,
    checksum: null,
    tableCount: null,
    rowsImported: null,
    errorSummary: null,
    errorDetails: null,
    partialImport: false,
    backupPath: null,
    exportPath: null,
    exportCompressed: null,
    retryable: false,
    ...overrides,
  };
}

export function progress(stage: OperationStage, overrides: Partial<ProgressEvent> = {}): ProgressEvent {
  return {
    operationId: "op-1",
    stage,
    stageIndex: 0,
    status: "exporting",
    fraction: null,
    bytesDone: null,
    bytesTotal: null,
    itemsDone: null,
    itemsTotal: null,
    message: "",
    ...overrides,
  };
}

export function logLine(message: string, operationId = "op-1"): LogEvent {
  return { operationId, timestamp: "2026-03-01T10:00:00.000Z", level: "info", message };
}

export function profile(id: string, name: string): ConnectionProfile {
  return {
    id,
    name,
    description: "",
    environment: "local",
    connectionType: "direct_tcp",
    mysqlHost: "127.0.0.1",
    mysqlPort: 3306,
    mysqlUsername: "root",
    defaultDatabase: null,
    socketPath: null,
    tlsMode: "preferred",
    tlsCaPath: null,
    connectTimeoutSecs: 10,
    ssh: null,
    hasMysqlPassword: false,
    hasSshPassword: false,
    hasSshPassphrase: false,
    createdAt: "2026-03-01T10:00:00.000Z",
    updatedAt: "2026-03-01T10:00:00.000Z",
    lastTestedAt: null,
    lastTestOk: null,
    serverVersion: null,
  };
}
