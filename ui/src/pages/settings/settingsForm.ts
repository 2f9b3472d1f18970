// The settings page's working copy (numbers as typed texts), its range checks and the saved document.
import type { AppError, AppSettings } from "../../lib/types";
import { wholeNumberIn } from "../connections/profileForm";

export interface SettingsForm {
  mysqlPath: string;
  mysqldumpPath: string;
  exportDir: string;
  backupDir: string;
  compressExports: boolean;
  autoCleanupTempFiles: boolean;
  disableImportedEvents: boolean;
  notificationsEnabled: boolean;
  checkForUpdates: boolean;
  operationTimeoutMinutes: string;
  sshTimeoutSecs: string;
  maxConcurrentOperations: string;
  historyRetentionDays: string;
}

export type NumberField = "operationTimeoutMinutes" | "sshTimeoutSecs" | "maxConcurrentOperations" | "historyRetentionDays";
export type PathKey = "mysqlPath" | "mysqldumpPath" | "exportDir" | "backupDir";
export type TextField = NumberField | PathKey;
export type SettingsErrors = Partial<Record<TextField, string>>;

// The fields that can be refused, in the order the page shows them, with their input ids and labels.
export const TEXT_FIELDS: ReadonlyArray<{ key: TextField; id: string; label: string }> = [
  { key: "mysqldumpPath", id: "mysqldump-path", label: "mysqldump path" },
  { key: "mysqlPath", id: "mysql-path", label: "mysql path" },
  { key: "exportDir", id: "export-dir", label: "Export temporary directory" },
  { key: "backupDir", id: "backup-dir", label: "Backup directory" },
  { key: "operationTimeoutMinutes", id: "operation-timeout", label: "Operation timeout (minutes)" },
  { key: "sshTimeoutSecs", id: "ssh-timeout", label: "SSH timeout (seconds)" },
  { key: "maxConcurrentOperations", id: "max-concurrent", label: "Maximum concurrent clones" },
  { key: "historyRetentionDays", id: "history-retention", label: "Keep history (days)" },
];

export function fieldOf(key: TextField) {
  return TEXT_FIELDS.find((f) => f.key === key)!;
}

// The field a refused save is about: the first with an error on the page.
export function firstInvalidField(errors: SettingsErrors) {
  return TEXT_FIELDS.find((f) => errors[f.key] !== undefined) ?? null;
}

// The back end names the setting it refused in the error's data.
export function refusedField(error: AppError): TextField | null {
  const field = (error.data as { field?: unknown } | undefined)?.field;
  return TEXT_FIELDS.find((f) => f.key === field)?.key ?? null;
}

// What the page says beside its save button after a refused save, or null.
export function saveRefusalText(errors: SettingsErrors, saveError: AppError | null): string | null {
  const first = firstInvalidField(errors);
  if (first) return `Not saved — check “${first.label}”.`;
  return saveError ? "Not saved — see the message below." : null;
}

const RANGES: Record<NumberField, [number, number, string]> = {
  operationTimeoutMinutes: [0, 1440, "0–1440 minutes"],
  sshTimeoutSecs: [1, 300, "1–300 seconds"],
  maxConcurrentOperations: [1, 8, "1–8"],
  historyRetentionDays: [0, 36500, "0 or more days"],
};

const NUMBER_FIELDS = Object.keys(RANGES) as NumberField[];

export function formFromSettings(s: AppSettings): SettingsForm {
  return {
    mysqlPath: s.mysqlPath ?? "",
    mysqldumpPath: s.mysqldumpPath ?? "",
    exportDir: s.exportDir ?? "",
    backupDir: s.backupDir ?? "",
    compressExports: s.compressExports,
    autoCleanupTempFiles: s.autoCleanupTempFiles,
    disableImportedEvents: s.disableImportedEvents,
    notificationsEnabled: s.notificationsEnabled,
    checkForUpdates: s.checkForUpdates,
    operationTimeoutMinutes: String(s.operationTimeoutMinutes),
    sshTimeoutSecs: String(s.sshTimeoutSecs),
    maxConcurrentOperations: String(s.maxConcurrentOperations),
    historyRetentionDays: String(s.historyRetentionDays),
  };
}

export function isDirty(stored: AppSettings | null, form: SettingsForm | null): boolean {
  if (!stored || !form) return false;
  const base = formFromSettings(stored);
  return (Object.keys(base) as Array<keyof SettingsForm>).some((key) => base[key] !== form[key]);
}

export function validateSettingsForm(form: SettingsForm): SettingsErrors {
  const errors: SettingsErrors = {};
  for (const field of NUMBER_FIELDS) {
    const [min, max, message] = RANGES[field];
    if (wholeNumberIn(form[field], min, max) === null) errors[field] = message;
  }
  return errors;
}

const pathOrNull = (text: string) => text.trim() || null;

// The stored settings overwritten by a checked form; theme stays as stored.
export function settingsPayload(stored: AppSettings, form: SettingsForm): AppSettings {
  return {
    ...stored,
    mysqlPath: pathOrNull(form.mysqlPath),
    mysqldumpPath: pathOrNull(form.mysqldumpPath),
    exportDir: pathOrNull(form.exportDir),
    backupDir: pathOrNull(form.backupDir),
    compressExports: form.compressExports,
    autoCleanupTempFiles: form.autoCleanupTempFiles,
    disableImportedEvents: form.disableImportedEvents,
    notificationsEnabled: form.notificationsEnabled,
    checkForUpdates: form.checkForUpdates,
    operationTimeoutMinutes: Number(form.operationTimeoutMinutes.trim()),
    sshTimeoutSecs: Number(form.sshTimeoutSecs.trim()),
    maxConcurrentOperations: Number(form.maxConcurrentOperations.trim()),
    historyRetentionDays: Number(form.historyRetentionDays.trim()),
  };
}
