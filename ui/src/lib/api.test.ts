import { afterEach, describe, expect, it } from "vitest";
import { api, appEvents, invokeCommand, normalizeError } from "./api";
import { fail, installBridge, removeBridge } from "../test/fakeBridge";

afterEach(removeBridge);

describe("normalizeError", () => {
  const hostKey = { host: "db.example", port: 22, algorithm: "ssh-ed25519", fingerprint: "SHA256:abc" };
  it.each([
    ["an AppError with data", { code: "ssh_unknown_host_key", message: "m", details: "d", data: hostKey }, null],
    ["any object with code and message", { code: 7, message: "seven", extra: true }, null],
    ["a script error", new TypeError("boom"), { code: "internal", message: "boom" }],
    ["a text", "Command nope not found", { code: "internal", message: "Command nope not found" }],
    ["null", null, { code: "internal", message: "An unknown error occurred" }],
    ["a number", 42, { code: "internal", message: "An unknown error occurred" }],
    ["an object without message", { code: "io" }, { code: "internal", message: "An unknown error occurred" }],
  ])("%s", (_name, failure, expected) => {
    const result = normalizeError(failure);
    if (expected === null) expect(result).toBe(failure);
    else expect(result).toEqual(expected);
  });
});

describe("invokeCommand", () => {
  it("sends an empty object without arguments and rethrows failures as error values", async () => {
    const bridge = installBridge({ app_info: () => ({ version: "0.1.2" }), get_settings: fail("bad args") });
    await expect(invokeCommand("app_info")).resolves.toEqual({ version: "0.1.2" });
    expect(bridge.calls[0]).toEqual({ command: "app_info", args: {} });
    await expect(invokeCommand("get_settings")).rejects.toEqual({ code: "internal", message: "bad args" });
    await expect(invokeCommand("nope")).rejects.toEqual({ code: "internal", message: "Command nope not found" });
  });

  it("reports a missing bridge as an error value", async () => {
    await expect(invokeCommand("app_info")).rejects.toEqual({
      code: "internal",
      message: "The desktop bridge is not available.",
    });
  });
});

describe("api wrappers", () => {
  const input = { name: "x" } as never;
  const request = { sourceProfileId: "s" } as never;
  const settings = { theme: "dark" } as never;
  const confirmation = { token: "t", typedDatabaseName: "d", acknowledgedDataLoss: true };
  it.each([
    [() => api.listProfiles(), "list_profiles", {}],
    [() => api.getProfile("p"), "get_profile", { id: "p" }],
    [() => api.saveProfile(null, input), "save_profile", { id: null, input }],
    [() => api.deleteProfile("p"), "delete_profile", { id: "p" }],
    [() => api.duplicateProfile("p"), "duplicate_profile", { id: "p" }],
    [() => api.testMysqlConnection(input), "test_mysql_connection", { input }],
    [() => api.testSshConnection(input), "test_ssh_connection", { input }],
    [() => api.listDatabases("p"), "list_databases", { profileId: "p" }],
    [() => api.verifyProfileLocality("p"), "verify_profile_locality", { profileId: "p" }],
    [() => api.trustHostKey("h", 22, "f"), "trust_host_key", { host: "h", port: 22, fingerprint: "f" }],
    [() => api.listTrustedHostKeys(), "list_trusted_host_keys", {}],
    [() => api.removeTrustedHostKey("h", 22, "f"), "remove_trusted_host_key", { host: "h", port: 22, fingerprint: "f" }],
    [() => api.inspectSourceDatabase("p", "d"), "inspect_source_database", { profileId: "p", database: "d" }],
    [() => api.inspectDestinationDatabase("p", "d"), "inspect_destination_database", { profileId: "p", database: "d" }],
    [() => api.validateClone(request), "validate_clone", { request }],
    [() => api.startClone("plan", null), "start_clone", { planId: "plan", confirmation: null }],
    [() => api.startClone("plan", confirmation), "start_clone", { planId: "plan", confirmation }],
    [() => api.cancelClone("o", "export"), "cancel_clone", { operationId: "o", confirmedPhase: "export" }],
    [() => api.activeOperations(), "active_operations", {}],
    [() => api.listHistory({ status: "failed" }), "list_history", { filter: { status: "failed" } }],
    [() => api.getOperation("o"), "get_operation", { operationId: "o" }],
    [() => api.clearHistory(), "clear_history", {}],
    [() => api.deleteOperation("o"), "delete_operation", { operationId: "o" }],
    [() => api.retryRequest("o"), "retry_request", { operationId: "o" }],
    [() => api.getSettings(), "get_settings", {}],
    [() => api.updateSettings(settings), "update_settings", { settings }],
    [() => api.detectCliTools(), "detect_cli_tools", {}],
    [() => api.appInfo(), "app_info", {}],
    [() => api.getDiagnostics(), "get_diagnostics", {}],
    [() => api.openFolder("data"), "open_folder", { kind: "data" }],
    [() => api.revealOperationFile("o", "export"), "reveal_operation_file", { operationId: "o", which: "export" }],
    [() => api.confirmQuit(), "confirm_quit", {}],
    [() => api.checkForUpdates(), "check_for_updates", {}],
  ])("%#: %s", async (call, command, args) => {
    const bridge = installBridge({ [command]: () => null });
    await call();
    expect(bridge.calls).toEqual([{ command, args }]);
  });
});

describe("appEvents", () => {
  it("hands only the payload to the handler until unsubscribed", async () => {
    const bridge = installBridge({});
    const seen: unknown[] = [];
    const stop = await appEvents.onCloseRequested((count) => seen.push(count));
    const stopMenu = await appEvents.onMenuAction((id) => seen.push(id));
    bridge.emit("app://close-requested", 2);
    bridge.emit("menu://action", "nav_clone");
    await stop();
    bridge.emit("app://close-requested", 3);
    await stopMenu();
    expect(seen).toEqual([2, "nav_clone"]);
  });
});
