import { afterEach, describe, expect, it } from "vitest";
import { invoke, listen, type NativeBridge } from "./bridge";

type Handler = (event: { event: string; payload: unknown }) => void;

// Stands in for the script the desktop shell injects; the real one is exercised by the e2e test.
function installBridge(answers: Record<string, { ok: boolean; value: unknown }>) {
  const handlers = new Map<string, Handler>();
  const calls: Array<{ command: string; args: unknown }> = [];
  const bridge: NativeBridge = {
    invoke(command, args) {
      calls.push({ command, args });
      const answer = answers[command];
      if (!answer) return Promise.reject(`Command ${command} not found`);
      return answer.ok ? Promise.resolve(answer.value) : Promise.reject(answer.value);
    },
    async listen(event, handler) {
      handlers.set(event, handler);
      return async () => {
        handlers.delete(event);
      };
    },
  };
  (globalThis as { window?: unknown }).window = { __TARNWELL_IPC__: bridge };
  return { calls, emit: (event: string, payload: unknown) => handlers.get(event)?.({ event, payload }) };
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("bridge wrapper", () => {
  it("resolves with the result and rejects with the error the back end sends", async () => {
    const { calls } = installBridge({
      app_info: { ok: true, value: { version: "0.1.2" } },
      get_profile: { ok: false, value: { code: "not_found", message: "Connection profile not found" } },
    });
    await expect(invoke("app_info")).resolves.toEqual({ version: "0.1.2" });
    expect(calls[0]).toEqual({ command: "app_info", args: {} });
    await expect(invoke("get_profile", { profileId: "x" })).rejects.toEqual({
      code: "not_found",
      message: "Connection profile not found",
    });
    await expect(invoke("App_Info")).rejects.toBe("Command App_Info not found");
  });

  it("hands each event's payload to the listener until it unlistens", async () => {
    const { emit } = installBridge({});
    const seen: unknown[] = [];
    const unlisten = await listen<string>("menu://action", (payload) => seen.push(payload));
    emit("menu://action", "nav_clone");
    await unlisten();
    emit("menu://action", "nav_history");
    expect(seen).toEqual(["nav_clone"]);
  });

  it("rejects instead of throwing when no bridge is present", async () => {
    await expect(invoke("app_info")).rejects.toThrow("The desktop bridge is not available.");
  });
});
