import { afterEach, describe, expect, it, vi } from "vitest";
import { invoke, listen } from "./bridge";

// The shell's own bridge script (src/shell/bridge.js) runs here, both halves in one world as in
// the browser suite, over a stand-in for the shell's message handler: the shell cannot run in
// Node (the window tests run the real one).
const loadBridgeScript = Object.values(import.meta.glob("../../src/shell/bridge.js"))[0];

type Message = { cmd: string; args?: unknown; bytes?: boolean };
// What the bridge hands the handler: its document, the call's number and the call as text.
type Call = { page: string; id: number; message: string };
type ShellAnswer = (message: Message) => string | Promise<string> | null;
type Bridge = { answer(page: string, id: number, text: string): void; deliver(event: string, payload: string): void };

const ok = (value: unknown) => JSON.stringify({ ok: true, value });
const failure = (error: unknown) => JSON.stringify({ ok: false, error });

// The stand-in takes each call and answers it later through the bridge, as the shell does; an
// answer of null leaves the call for the test to answer.
async function installShell(answer: ShellAnswer = () => ok(null)) {
  const posted: Message[] = [];
  const calls: Call[] = [];
  const window = {
    webkit: {
      messageHandlers: {
        tarnwell: {
          postMessage: async (call: Call) => {
            calls.push(call);
            const message = JSON.parse(call.message) as Message;
            posted.push(message);
            const text = await answer(message);
            if (text !== null) setTimeout(() => (window.__TARNWELL_BRIDGE__ as Bridge).answer(call.page, call.id, text), 0);
          },
        },
      },
    },
  } as Record<string, unknown>;
  Object.assign(globalThis, { window, document: new EventTarget() });
  vi.resetModules();
  await loadBridgeScript();
  const shown = window.__TARNWELL_BRIDGE__ as Bridge;
  return {
    posted,
    calls,
    answer: (call: Call, text: string, page = call.page) => shown.answer(page, call.id, text),
    deliver: (event: string, payload: unknown) => shown.deliver(event, JSON.stringify(payload)),
  };
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
  delete (globalThis as { document?: unknown }).document;
});

// The first test also loads and transforms the bridge script, which a busy machine takes seconds for.
describe("bridge", { timeout: 30_000 }, () => {
  it("sends the command with its arguments and answers with the shell's value or error", async () => {
    const { posted } = await installShell((m) =>
      m.cmd === "app_info"
        ? '{"ok":true,"value":{"version":"0.1.2","platform":"linux","arch":"x86_64"}}'
        : failure({ code: "not_found", message: "Connection profile not found" }),
    );
    const info = await invoke<Record<string, string>>("app_info");
    // Parsed from the shell's text, the record keeps the order its writer gave it.
    expect(Object.keys(info)).toEqual(["version", "platform", "arch"]);
    await expect(invoke("get_profile", { profileId: "x" })).rejects.toEqual({
      code: "not_found",
      message: "Connection profile not found",
    });
    expect(posted).toEqual([
      { cmd: "app_info", args: {} },
      { cmd: "get_profile", args: { profileId: "x" } },
    ]);
  });

  it("rejects when the shell refuses the message or the arguments cannot be sent", async () => {
    const { posted } = await installShell(() => Promise.reject(new Error("the handler is gone")));
    await expect(invoke("app_info")).rejects.toBe("the handler is gone");
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    await expect(invoke("save_profile", cyclic)).rejects.toThrow(TypeError);
    expect(posted.map((m) => m.cmd)).toEqual(["app_info"]);
  });

  it("settles each call with its own answer, in any order, and never with another document's", async () => {
    const { calls, answer } = await installShell(() => null);
    const first = invoke("path:join", { paths: ["a"] });
    const second = invoke("path:join", { paths: ["b"] });
    await vi.waitFor(() => expect(calls).toHaveLength(2));
    const [one, two] = calls;
    expect(one.page).toMatch(/^[0-9a-f]{32}$/);
    expect(two.page).toBe(one.page);
    expect(two.id).not.toBe(one.id);
    // An answer from before a reload bears the same number but the old document's name.
    answer(one, ok("stale"), "0".repeat(32));
    answer(two, ok("b"));
    answer(one, ok("a"));
    answer(one, ok("again"));
    await expect(first).resolves.toBe("a");
    await expect(second).resolves.toBe("b");
  });

  it("announces a byte payload without copying it", async () => {
    const { posted } = await installShell();
    const ipc = (globalThis as unknown as { window: { __TARNWELL_IPC__: { invoke(c: string, a: unknown): Promise<unknown> } } })
      .window.__TARNWELL_IPC__;
    await ipc.invoke("import_chunk", new Uint8Array([1, 2, 3]));
    expect(posted).toEqual([{ cmd: "import_chunk", bytes: true }]);
  });

  it("hands each event's payload to its listeners until they unlisten", async () => {
    const { posted, deliver } = await installShell();
    const seen: string[] = [];
    const unlisten = await listen<string>("menu://action", (payload) => seen.push(`a ${payload}`));
    await listen<string>("menu://action", (payload) => seen.push(`b ${payload}`));
    deliver("menu://action", "nav_clone");
    deliver("clone://log", "not listened to");
    await unlisten();
    await unlisten();
    deliver("menu://action", "nav_history");
    expect(seen).toEqual(["a nav_clone", "b nav_clone", "b nav_history"]);
    expect(posted).toEqual([
      { cmd: "event:listen", args: { event: "menu://action" } },
      { cmd: "event:listen", args: { event: "menu://action" } },
      { cmd: "event:unlisten", args: { event: "menu://action" } },
    ]);
  });

  it("drops a listener whose subscription the shell refuses", async () => {
    const { deliver } = await installShell(() => failure("event:listen needs an event name"));
    const seen: unknown[] = [];
    await expect(listen("clone://log", (payload) => seen.push(payload))).rejects.toBe(
      "event:listen needs an event name",
    );
    deliver("clone://log", "late");
    expect(seen).toEqual([]);
  });

  it("rejects instead of throwing when no bridge is present", async () => {
    await expect(invoke("app_info")).rejects.toThrow("The desktop bridge is not available.");
  });
});
