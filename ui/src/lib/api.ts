// Every back-end command and event the interface uses, over the shell's script bridge.
import { invoke, listen } from "../bridge";
import type {
  AppError,
  AppInfo,
  AppSettings,
  CliToolsReport,
  ClonePlan,
  CloneOperation,
  CloneRequest,
  ConnectionProfile,
  DatabaseSummary,
  DestinationInspection,
  DestructiveConfirmation,
  FolderKind,
  HistoryFilter,
  LocalityReport,
  LogEvent,
  MenuActionId,
  MysqlTestResult,
  CancelPhase,
  OperationDetail,
  PresentedHostKey,
  ProfileInput,
  ProgressEvent,
  RevealWhich,
  SourceInspection,
  SshTestResult,
  TestConnectionInput,
  TrustedHostKey,
} from "./types";

export function normalizeError(failure: unknown): AppError {
  if (typeof failure === "object" && failure !== null && "code" in failure && "message" in failure) {
    return failure as AppError;
  }
  if (failure instanceof Error) return { code: "internal", message: failure.message };
  if (typeof failure === "string") return { code: "internal", message: failure };
  return { code: "internal", message: "An unknown error occurred" };
}

export async function invokeCommand<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return await invoke<T>(command, args);
  } catch (failure) {
    throw normalizeError(failure);
  }
}

export const api = {
  listProfiles: () => invokeCommand<ConnectionProfile[]>("list_profiles"),
  getProfile: (id: string) => invokeCommand<ConnectionProfile>("get_profile", { id }),
  saveProfile: (id: string | null, input: ProfileInput) =>
    invokeCommand<ConnectionProfile>("save_profile", { id, input }),
  deleteProfile: (id: string) => invokeCommand<null>("delete_profile", { id }),
  duplicateProfile: (id: string) => invokeCommand<ConnectionProfile>("duplicate_profile", { id }),
  testMysqlConnection: (input: TestConnectionInput) =>
    invokeCommand<MysqlTestResult>("test_mysql_connection", { input }),
  testSshConnection: (input: TestConnectionInput) => invokeCommand<SshTestResult>("test_ssh_connection", { input }),
  listDatabases: (profileId: string) => invokeCommand<DatabaseSummary[]>("list_databases", { profileId }),
  verifyProfileLocality: (profileId: string) =>
    invokeCommand<LocalityReport>("verify_profile_locality", { profileId }),
  trustHostKey: (host: string, port: number, fingerprint: string) =>
    invokeCommand<PresentedHostKey>("trust_host_key", { host, port, fingerprint }),
  listTrustedHostKeys: () => invokeCommand<TrustedHostKey[]>("list_trusted_host_keys"),
  removeTrustedHostKey: (host: string, port: number, fingerprint: string) =>
    invokeCommand<null>("remove_trusted_host_key", { host, port, fingerprint }),
  inspectSourceDatabase: (profileId: string, database: string) =>
    invokeCommand<SourceInspection>("inspect_source_database", { profileId, database }),
  inspectDestinationDatabase: (profileId: string, database: string) =>
    invokeCommand<DestinationInspection>("inspect_destination_database", { profileId, database }),
  validateClone: (request: CloneRequest) => invokeCommand<ClonePlan>("validate_clone", { request }),
  startClone: (planId: string, confirmation: DestructiveConfirmation | null) =>
    invokeCommand<string>("start_clone", { planId, confirmation }),
  // The phase whose consequences the user confirmed: a clone already past it is not cancelled.
  cancelClone: (operationId: string, confirmedPhase: CancelPhase) =>
    invokeCommand<null>("cancel_clone", { operationId, confirmedPhase }),
  activeOperations: () => invokeCommand<CloneOperation[]>("active_operations"),
  listHistory: (filter: HistoryFilter) => invokeCommand<CloneOperation[]>("list_history", { filter }),
  getOperation: (operationId: string) => invokeCommand<OperationDetail>("get_operation", { operationId }),
  clearHistory: () => invokeCommand<number>("clear_history"),
  deleteOperation: (operationId: string) => invokeCommand<null>("delete_operation", { operationId }),
  retryRequest: (operationId: string) => invokeCommand<CloneRequest>("retry_request", { operationId }),
  getSettings: () => invokeCommand<AppSettings>("get_settings"),
  updateSettings: (settings: AppSettings) => invokeCommand<AppSettings>("update_settings", { settings }),
  detectCliTools: () => invokeCommand<CliToolsReport>("detect_cli_tools"),
  appInfo: () => invokeCommand<AppInfo>("app_info"),
  getDiagnostics: () => invokeCommand<string>("get_diagnostics"),
  openFolder: (kind: FolderKind) => invokeCommand<null>("open_folder", { kind }),
  revealOperationFile: (operationId: string, which: RevealWhich) =>
    invokeCommand<null>("reveal_operation_file", { operationId, which }),
  confirmQuit: () => invokeCommand<null>("confirm_quit"),
  checkForUpdates: () => invokeCommand<null>("check_for_updates"),
};

export type Unlisten = () => Promise<void>;

export const appEvents = {
  onProgress: (handler: (event: ProgressEvent) => void): Promise<Unlisten> => listen("clone://progress", handler),
  onLog: (handler: (event: LogEvent) => void): Promise<Unlisten> => listen("clone://log", handler),
  onFinished: (handler: (operation: CloneOperation) => void): Promise<Unlisten> =>
    listen("clone://finished", handler),
  onCloseRequested: (handler: (count: number) => void): Promise<Unlisten> => listen("app://close-requested", handler),
  onMenuAction: (handler: (id: MenuActionId | string) => void): Promise<Unlisten> => listen("menu://action", handler),
};
