import { describe, expect, it } from "vitest";
import type { AppSettings } from "../../lib/types";
import {
  formFromSettings,
  isDirty,
  refusedField,
  saveRefusalText,
  settingsPayload,
  validateSettingsForm,
  type SettingsForm,
} from "./settingsForm";

const stored: AppSettings = {
  theme: "dark",
  mysqlPath: null,
  mysqldumpPath: "/usr/bin/mysqldump",
  exportDir: null,
  compressExports: true,
  operationTimeoutMinutes: 0,
  sshTimeoutSecs: 20,
  maxConcurrentOperations: 2,
  autoCleanupTempFiles: true,
  historyRetentionDays: 90,
  backupDir: null,
  disableImportedEvents: true,
  notificationsEnabled: true,
  checkForUpdates: true,
};

describe("validateSettingsForm", () => {
  it.each<[Partial<SettingsForm>, Record<string, string>]>([
    [{}, {}],
    [{ historyRetentionDays: "36500" }, {}],
    [{ historyRetentionDays: "36501" }, { historyRetentionDays: "0 or more days" }],
    [{ historyRetentionDays: "0" }, {}],
    [{ operationTimeoutMinutes: "1441" }, { operationTimeoutMinutes: "0–1440 minutes" }],
    [{ operationTimeoutMinutes: "1440" }, {}],
    [{ maxConcurrentOperations: "0" }, { maxConcurrentOperations: "1–8" }],
    [{ maxConcurrentOperations: "9" }, { maxConcurrentOperations: "1–8" }],
    [{ sshTimeoutSecs: "0" }, { sshTimeoutSecs: "1–300 seconds" }],
    [{ sshTimeoutSecs: "2.5" }, { sshTimeoutSecs: "1–300 seconds" }],
    [{ sshTimeoutSecs: "" }, { sshTimeoutSecs: "1–300 seconds" }],
    [{ sshTimeoutSecs: " 30 " }, {}],
  ])("%j", (change, expected) => {
    expect(validateSettingsForm({ ...formFromSettings(stored), ...change })).toEqual(expected);
  });
});

describe("settingsPayload and dirty state", () => {
  it("sends trimmed paths, spaces-only as null, numbers, and the stored theme", () => {
    const form = { ...formFromSettings(stored), mysqlPath: "  ", exportDir: " /tmp/x ", sshTimeoutSecs: " 30 ", compressExports: false };
    expect(settingsPayload({ ...stored }, form)).toEqual({
      ...stored,
      mysqlPath: null,
      exportDir: "/tmp/x",
      sshTimeoutSecs: 30,
      compressExports: false,
    });
  });

  it.each<[string, Partial<SettingsForm>, boolean]>([
    ["unchanged", {}, false],
    ["a path", { mysqlPath: "/x" }, true],
    ["a flag", { checkForUpdates: false }, true],
    ["a number text", { sshTimeoutSecs: "021" }, true],
  ])("%s → dirty %s", (_, change, dirty) => {
    expect(isDirty(stored, { ...formFromSettings(stored), ...change })).toBe(dirty);
  });

  it("a theme change alone leaves the form as it was", () => {
    const form = { ...formFromSettings(stored), mysqlPath: "/x" };
    expect(isDirty({ ...stored, theme: "light" }, form)).toBe(true);
    expect(isDirty({ ...stored, theme: "light" }, formFromSettings(stored))).toBe(false);
  });
});

describe("a refused save", () => {
  const refused = (data: unknown) => ({ code: "validation", message: "The backup directory does not exist: /x", data });

  it.each<[string, Parameters<typeof saveRefusalText>[0], Parameters<typeof saveRefusalText>[1], string | null]>([
    ["nothing refused", {}, null, null],
    ["the first field on the page is named", { historyRetentionDays: "0 or more days", backupDir: "x" }, null, "Not saved — check “Backup directory”."],
    ["a number out of range", { sshTimeoutSecs: "1–300 seconds" }, null, "Not saved — check “SSH timeout (seconds)”."],
    ["a back-end refusal of no field", {}, { code: "storage", message: "Local database error: busy" }, "Not saved — see the message below."],
  ])("%s", (_, errors, saveError, text) => {
    expect(saveRefusalText(errors, saveError)).toBe(text);
  });

  it.each<[unknown, string | null]>([
    [{ field: "backupDir" }, "backupDir"],
    [{ field: "historyRetentionDays" }, "historyRetentionDays"],
    [{ field: "theme" }, null],
    [undefined, null],
    ["backupDir", null],
  ])("the back end's data %j names the field %s", (data, field) => {
    expect(refusedField(refused(data))).toBe(field);
  });
});
