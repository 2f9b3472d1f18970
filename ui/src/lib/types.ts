// The records the back end sends and receives, in their JSON (camelCase) form.

export type ErrorKind =
  | "validation"
  | "not_found"
  | "storage"
  | "credential_store"
  | "mysql_connection"
  | "mysql_auth"
  | "mysql_query"
  | "ssh_connection"
  | "ssh_auth"
  | "ssh_unknown_host_key"
  | "ssh_host_key_mismatch"
  | "cli_tool_missing"
  | "export"
  | "import"
  | "safety"
  | "cancelled"
  | "conflict"
  | "io"
  | "internal";

export interface AppError {
  code: ErrorKind | string;
  message: string;
  details?: string;
  data?: unknown;
}

export type Theme = "system" | "light" | "dark";

export interface AppSettings {
  theme: Theme;
  mysqlPath: string | null;
  mysqldumpPath: string | null;
  exportDir: string | null;
  compressExports: boolean;
  operationTimeoutMinutes: number;
  sshTimeoutSecs: number;
  maxConcurrentOperations: number;
  autoCleanupTempFiles: boolean;
  historyRetentionDays: number;
  backupDir: string | null;
  disableImportedEvents: boolean;
  notificationsEnabled: boolean;
  checkForUpdates: boolean;
}

export interface AppInfo {
  version: string;
  platform: string;
  arch: string;
  dataDir: string;
  credentialBackend: string;
  credentialStoreAvailable: boolean;
  workDir: string;
  backupDir: string;
}

export interface ToolStatus {
  name: string;
  found: boolean;
  path: string | null;
  version: string | null;
  flavor: string | null;
  error: string | null;
  customPath: boolean;
}

export interface DumpCapabilities {
  columnStatistics: boolean;
  setGtidPurged: boolean;
  noTablespaces: boolean;
  hexBlob: boolean;
  sslMode: boolean;
  skipGeneratedInvisiblePrimaryKey: boolean;
  dumpHistory: boolean;
}

export interface CliToolsReport {
  mysql: ToolStatus;
  mysqldump: ToolStatus;
  dumpCapabilities: DumpCapabilities;
  installHint: string;
}

export type FolderKind = "exports" | "backups" | "data";
export type RevealWhich = "backup" | "export";

export type Environment = "local" | "development" | "staging" | "production";
export type ConnectionType = "local" | "direct_tcp" | "ssh_tunnel";
export type TlsMode = "disabled" | "preferred" | "required" | "verify_identity";
export type SshAuthMethod = "agent" | "private_key" | "password";

export interface SshConfig {
  host: string;
  port: number;
  username: string;
  authMethod: SshAuthMethod;
  privateKeyPath: string | null;
}

export interface ConnectionProfile {
  id: string;
  name: string;
  description: string;
  environment: Environment;
  connectionType: ConnectionType;
  mysqlHost: string;
  mysqlPort: number;
  mysqlUsername: string;
  defaultDatabase: string | null;
  socketPath: string | null;
  tlsMode: TlsMode;
  tlsCaPath: string | null;
  connectTimeoutSecs: number;
  ssh: SshConfig | null;
  hasMysqlPassword: boolean;
  hasSshPassword: boolean;
  hasSshPassphrase: boolean;
  createdAt: string;
  updatedAt: string;
  lastTestedAt: string | null;
  lastTestOk: boolean | null;
  serverVersion: string | null;
}

export type SecretUpdate = { action: "keep" } | { action: "set"; value: string } | { action: "clear" };

export interface ProfileInput {
  name: string;
  description: string;
  environment: Environment;
  connectionType: ConnectionType;
  mysqlHost: string;
  mysqlPort: number;
  mysqlUsername: string;
  defaultDatabase: string | null;
  socketPath: string | null;
  tlsMode: TlsMode;
  tlsCaPath: string | null;
  connectTimeoutSecs: number;
  ssh: SshConfig | null;
  mysqlPassword: SecretUpdate;
  sshPassword: SecretUpdate;
  sshPassphrase: SecretUpdate;
}

export interface TestConnectionInput {
  profileId: string | null;
  profile: ProfileInput;
}

export type ServerFlavor = "mysql" | "mariadb";

export interface ServerInfo {
  version: string;
  versionNumber: number;
  flavor: ServerFlavor;
  serverUuid: string | null;
  hostname: string | null;
  port: number | null;
  datadir: string | null;
  socket: string | null;
  currentUser: string;
  lowerCaseTableNames: number | null;
  eventScheduler: string | null;
}

export interface MysqlTestResult {
  ok: boolean;
  message: string;
  server: ServerInfo;
  durationMs: number;
  viaTunnel: boolean;
  databaseCount: number | null;
}

export interface SshTestResult {
  ok: boolean;
  message: string;
  hostKeyFingerprint: string | null;
  hostKeySource: string;
  authMethod: string;
  forwardOk: boolean;
  forwardMessage: string;
}

export interface DatabaseSummary {
  name: string;
  tableCount: number;
  sizeBytes: number;
}

export interface LocalityEvidence {
  label: string;
  ok: boolean;
  detail: string;
}

export interface LocalityReport {
  verifiedLocal: boolean;
  summary: string;
  evidence: LocalityEvidence[];
}

export interface PresentedHostKey {
  host: string;
  port: number;
  algorithm: string;
  fingerprint: string;
  publicKey?: string;
}

export interface TrustedHostKey {
  host: string;
  port: number;
  algorithm: string;
  fingerprint: string;
  addedAt: string;
}

export interface ObjectInventory {
  tables: string[];
  views: string[];
  procedures: string[];
  functions: string[];
  triggers: string[];
  events: string[];
}

export interface TableStats {
  name: string;
  engine: string | null;
  approxRows: number;
  dataBytes: number;
  indexBytes: number;
}

export interface PrivilegeReport {
  determined: boolean;
  effective: string[];
  missing: string[];
  schemaLevelVisibility: boolean;
  canCreateDatabase: boolean;
  notes: string[];
}

export interface SourceInspection {
  profileId: string;
  profileName: string;
  environment: Environment;
  name: string;
  server: ServerInfo;
  charset: string;
  collation: string;
  tableCount: number;
  viewCount: number;
  routineCount: number;
  triggerCount: number;
  eventCount: number;
  approxSizeBytes: number;
  approxRows: number;
  tables: TableStats[];
  nonTransactionalTables: string[];
  inventory: ObjectInventory;
}

export type DestinationMode = "create_new" | "import_into_empty" | "replace_local" | "blocked";

export interface DestinationInspection {
  profileId: string;
  profileName: string;
  environment: Environment;
  endpoint: string;
  database: string;
  server: ServerInfo;
  exists: boolean;
  inventory: ObjectInventory;
  objectCount: number;
  locality: LocalityReport;
  isRemote: boolean;
  mode: DestinationMode;
  blockedReason: string | null;
  privileges: PrivilegeReport;
}

export interface CloneRequest {
  sourceProfileId: string;
  sourceDatabase: string;
  destinationProfileId: string;
  destinationDatabase: string;
  backupDestination: boolean;
}

export type CheckStatus = "passed" | "warning" | "failed" | "skipped";

export interface ValidationCheck {
  id: string;
  label: string;
  status: CheckStatus;
  message: string;
  details: string[];
  mandatory: boolean;
}

export interface ClonePlan {
  planId: string;
  request: CloneRequest;
  checks: ValidationCheck[];
  canProceed: boolean;
  source: SourceInspection | null;
  destination: DestinationInspection | null;
  destinationMode: DestinationMode;
  destinationIsRemote: boolean;
  requiresDestructiveConfirmation: boolean;
  destructiveToken: string | null;
  estimatedSizeBytes: number;
  expiresAt: string;
}

export interface DestructiveConfirmation {
  token: string;
  typedDatabaseName: string;
  acknowledgedDataLoss: boolean;
}

export type OperationStatus =
  | "pending"
  | "validating"
  | "exporting"
  | "verifying"
  | "importing"
  | "completed"
  | "failed"
  | "cancelled"
  | "interrupted";

export type OperationStage =
  | "connecting"
  | "inspecting"
  | "exporting"
  | "verifying_export"
  | "preparing_destination"
  | "importing"
  | "verifying_restore"
  | "completed";

export interface CloneOperation {
  id: string;
  sourceProfileId: string;
  sourceProfileName: string;
  sourceDatabase: string;
  sourceEndpoint: string;
  destinationProfileId: string;
  destinationProfileName: string;
  destinationDatabase: string;
  destinationEndpoint: string;
  destinationIsRemote: boolean;
  destinationMode: DestinationMode;
  status: OperationStatus;
  stage: OperationStage;
  startedAt: string;
  completedAt: string | null;
  durationMs: number | null;
  exportSizeBytes: number | null;
  checksum: string | null;
  tableCount: number | null;
  rowsImported: number | null;
  errorSummary: string | null;
  errorDetails: string | null;
  partialImport: boolean;
  backupPath: string | null;
  exportPath: string | null;
  // Whether the export file is gzip; null for operations recorded before it was kept.
  exportCompressed: boolean | null;
  retryable: boolean;
}

export type LogLevel = "info" | "warn" | "error";

export interface OperationLogEntry {
  timestamp: string;
  level: LogLevel;
  message: string;
}

// When the operation first entered a stage, as the back end recorded it.
export interface StageStart {
  stage: OperationStage;
  startedAt: string;
}

export type CancelPhase = "export" | "destination";

export interface OperationDetail {
  operation: CloneOperation;
  logs: OperationLogEntry[];
  stages: StageStart[];
  // The latest progress of an operation running in the back end; null otherwise.
  progress: ProgressEvent | null;
}

export interface HistoryFilter {
  status?: OperationStatus | null;
  search?: string | null;
  limit?: number | null;
}

export interface ProgressEvent {
  operationId: string;
  stage: OperationStage;
  stageIndex: number;
  status: OperationStatus;
  fraction: number | null;
  bytesDone: number | null;
  bytesTotal: number | null;
  itemsDone: number | null;
  itemsTotal: number | null;
  message: string;
}

export interface LogEvent {
  operationId: string;
  timestamp: string;
  level: LogLevel;
  message: string;
}

export type MenuActionId =
  | "new_connection"
  | "new_clone"
  | "settings"
  | "nav_dashboard"
  | "nav_connections"
  | "nav_clone"
  | "nav_history"
  | "copy_diagnostics"
  | "open_data_dir"
  | "check_updates";

export type Page = "dashboard" | "connections" | "clone" | "history" | "settings";
