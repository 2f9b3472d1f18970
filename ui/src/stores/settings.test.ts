import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useSettingsStore } from "./settings";
import { fail, installBridge, removeBridge } from "../test/fakeBridge";
import type { AppSettings } from "../lib/types";

const settings = { theme: "light" } as AppSettings;
const info = { version: "0.1.2", workDir: "/tmp/a" };
const tools = { installHint: "" };
const store = () => useSettingsStore.getState();
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

beforeEach(() => useSettingsStore.setState({ settings: null, appInfo: null, tools: null, toolsLoading: false }));
afterEach(removeBridge);

describe("SettingsStore.load", () => {
  it("stores settings and information together, then asks for the tools", async () => {
    const bridge = installBridge({ get_settings: () => settings, app_info: () => info, detect_cli_tools: () => tools });
    await store().load();
    expect(store()).toMatchObject({ settings, appInfo: info });
    await flush();
    expect(store().tools).toEqual(tools);
    expect(bridge.calls.map((c) => c.command)).toEqual(["get_settings", "app_info", "detect_cli_tools"]);
  });

  it.each(["get_settings", "app_info"])("fails and stores nothing when %s fails", async (failing) => {
    const error = { code: "storage", message: "Local database error: x" };
    installBridge({ get_settings: () => settings, app_info: () => info, [failing]: fail(error) });
    await expect(store().load()).rejects.toEqual(error);
    expect(store().settings).toBeNull();
    expect(store().appInfo).toBeNull();
  });

  it("opens without tools when the detection fails", async () => {
    installBridge({ get_settings: () => settings, app_info: () => info, detect_cli_tools: fail("no tools") });
    await store().load();
    await flush();
    expect(store()).toMatchObject({ settings, tools: null, toolsLoading: false });
  });
});

describe("SettingsStore.save", () => {
  it("keeps the saved settings when app_info then fails", async () => {
    const saved = { ...settings, theme: "dark" } as AppSettings;
    installBridge({ update_settings: () => saved, app_info: fail({ code: "io", message: "gone" }) });
    useSettingsStore.setState({ settings, appInfo: info as never });
    await expect(store().save({ ...settings, theme: "dark" })).resolves.toEqual(saved);
    expect(store().settings).toEqual(saved);
    expect(store().appInfo).toEqual(info);
  });

  it("propagates a refused save and changes nothing", async () => {
    const error = { code: "validation", message: "SSH time-out must be between 1 and 300 seconds" };
    const bridge = installBridge({ update_settings: fail(error), app_info: () => info });
    useSettingsStore.setState({ settings });
    await expect(store().save({ ...settings, theme: "dark" })).rejects.toEqual(error);
    expect(store().settings).toBe(settings);
    expect(bridge.calls.map((c) => c.command)).toEqual(["update_settings"]);
  });
});

describe("SettingsStore.refreshTools", () => {
  it("keeps the previous report on failure and clears the loading flag", async () => {
    installBridge({ detect_cli_tools: fail("boom") });
    useSettingsStore.setState({ tools: tools as never });
    const running = store().refreshTools();
    expect(store().toolsLoading).toBe(true);
    await expect(running).rejects.toEqual({ code: "internal", message: "boom" });
    expect(store()).toMatchObject({ tools, toolsLoading: false });
  });
});
