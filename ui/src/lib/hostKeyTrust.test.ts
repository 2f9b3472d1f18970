import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { withHostKeyTrust } from "./hostKeyTrust";
import { useHostKeyPromptStore } from "../stores/hostKeyPrompt";
import { installBridge, removeBridge } from "../test/fakeBridge";
import type { AppError } from "./types";

const key = (n: number) => ({ host: `h${n}`, port: 22, algorithm: "ssh-ed25519", fingerprint: `SHA256:f${n}` });
const unknown = (n: number): AppError => ({ code: "ssh_unknown_host_key", message: `unknown ${n}`, data: key(n) });
const prompt = () => useHostKeyPromptStore.getState();
const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

// Answers each question as it appears; records what was asked.
function autoAnswer(answers: boolean[]) {
  const asked: string[] = [];
  const stop = useHostKeyPromptStore.subscribe((state) => {
    if (!state.pending) return;
    asked.push(state.pending.info.fingerprint);
    const answer = answers.shift() ?? false;
    queueMicrotask(() => prompt().answer(answer));
  });
  return { asked, stop };
}

// An operation that fails with the given errors in turn and then succeeds.
function failing(errors: AppError[]) {
  let runs = 0;
  const op = async () => {
    runs += 1;
    const next = errors.shift();
    if (next) throw next;
    return "result";
  };
  return { op, runs: () => runs };
}

let bridge: ReturnType<typeof installBridge>;
beforeEach(() => {
  useHostKeyPromptStore.setState({ pending: null, mismatch: null });
  bridge = installBridge({ trust_host_key: (args) => args });
});
afterEach(removeBridge);

const trusts = () => bridge.calls.filter((c) => c.command === "trust_host_key").map((c) => c.args);

describe("withHostKeyTrust", () => {
  it("trusts the key once and runs the operation again", async () => {
    const { asked, stop } = autoAnswer([true]);
    const { op, runs } = failing([unknown(1)]);
    await expect(withHostKeyTrust(op)).resolves.toBe("result");
    stop();
    expect(asked).toEqual(["SHA256:f1"]);
    expect(trusts()).toEqual([{ host: "h1", port: 22, fingerprint: "SHA256:f1" }]);
    expect(runs()).toBe(2);
  });

  it("passes the error on unchanged when declined and stores nothing", async () => {
    const { stop } = autoAnswer([false]);
    const error = unknown(1);
    await expect(withHostKeyTrust(failing([error]).op)).rejects.toBe(error);
    stop();
    expect(trusts()).toEqual([]);
  });

  it("passes an unknown key without a fingerprint on without asking", async () => {
    const { asked, stop } = autoAnswer([true]);
    const error = { code: "ssh_unknown_host_key", message: "m", data: { host: "h", port: 22 } };
    await expect(withHostKeyTrust(failing([error]).op)).rejects.toBe(error);
    stop();
    expect(asked).toEqual([]);
  });

  it("asks four times for five keys and hands the fifth error to the caller", async () => {
    const { asked, stop } = autoAnswer([true, true, true, true, true]);
    const errors = [1, 2, 3, 4, 5].map(unknown);
    const fifth = errors[4];
    await expect(withHostKeyTrust(failing(errors).op)).rejects.toBe(fifth);
    stop();
    expect(asked).toHaveLength(4);
    expect(trusts()).toHaveLength(4);
  });

  it("stops with the error of a failed trust", async () => {
    const refusal = { code: "validation", message: "This host key was not presented by the server" };
    bridge = installBridge({
      trust_host_key: () => {
        throw refusal;
      },
    });
    const { stop } = autoAnswer([true]);
    const { op, runs } = failing([unknown(1)]);
    await expect(withHostKeyTrust(op)).rejects.toEqual(refusal);
    stop();
    expect(runs()).toBe(1);
  });

  it("shows a mismatch and still fails with it, without asking", async () => {
    const { asked, stop } = autoAnswer([true]);
    const error = { code: "ssh_host_key_mismatch", message: "changed", data: key(9) };
    await expect(withHostKeyTrust(failing([error]).op)).rejects.toBe(error);
    stop();
    expect(asked).toEqual([]);
    expect(prompt().mismatch).toEqual({ info: key(9), message: "changed" });
  });

  it("a second question answers the first with false", async () => {
    const first = withHostKeyTrust(failing([unknown(1)]).op);
    await tick();
    expect(prompt().pending?.info.fingerprint).toBe("SHA256:f1");
    const second = withHostKeyTrust(failing([unknown(2)]).op);
    await expect(first).rejects.toMatchObject({ message: "unknown 1" });
    expect(prompt().pending?.info.fingerprint).toBe("SHA256:f2");
    prompt().answer(true);
    await expect(second).resolves.toBe("result");
    expect(trusts()).toEqual([{ host: "h2", port: 22, fingerprint: "SHA256:f2" }]);
  });
});
