import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  selectRunningOperations,
  STALL_MS,
  stalledFor,
  throughputOf,
  useLiveOperationStore,
  withStoredStages,
  type LiveOperation,
} from "./liveOperations";
import type { OperationStage } from "../lib/types";
import { logLine, operation, progress } from "../test/records";

const store = () => useLiveOperationStore.getState();
const entry = (id = "op-1") => store().live.get(id)!;
const T0 = Date.parse("2026-03-01T10:00:00.000Z");

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
  useLiveOperationStore.setState({ live: new Map(), finishedCounter: 0 });
});
afterEach(() => vi.useRealTimers());

const at = (ms: number) => vi.setSystemTime(T0 + ms);

describe("stage times from the back end's record", () => {
  const iso = (ms: number) => new Date(T0 + ms).toISOString();
  const stored = [
    { stage: "connecting" as const, startedAt: iso(0) },
    { stage: "exporting" as const, startedAt: iso(2000) },
    { stage: "importing" as const, startedAt: iso(5000) },
  ];
  it.each([
    ["running: the last stage stays open", null, { start: T0 + 5000 }],
    ["ended: the last stage ends with the operation", iso(9000), { start: T0 + 5000, end: T0 + 9000 }],
  ])("%s", (_, endedAt, importing) => {
    const times = withStoredStages(stored, endedAt);
    expect(times.connecting).toEqual({ start: T0, end: T0 + 2000 });
    expect(times.exporting).toEqual({ start: T0 + 2000, end: T0 + 5000 });
    expect(times.importing).toEqual(importing);
  });

  // The page hears of stages later than the back end entered them, and a page that restarts
  // hears of none: neither may change a time the record holds.
  it("events open and close no times of their own; the record's replace whatever was there", () => {
    at(700);
    store().onProgress(progress("connecting"));
    at(2900);
    store().onProgress(progress("exporting"));
    expect(entry().stageTimes).toEqual({});
    store().onStoredStages("op-1", stored, null);
    at(6400);
    store().onProgress(progress("importing"));
    store().onFinished(operation({ status: "failed" }));
    expect(entry().stageTimes).toEqual(withStoredStages(stored, null));
    store().onStoredStages("op-1", stored.slice(0, 2), iso(3000));
    expect(entry().stageTimes).toEqual({ connecting: { start: T0, end: T0 + 2000 }, exporting: { start: T0 + 2000, end: T0 + 3000 } });
  });

  it("a late event of a stage already left does not go back", () => {
    store().onProgress(progress("inspecting"));
    store().onProgress(progress("connecting", { message: "late" }));
    expect(entry().highestStage).toBe("inspecting");
    expect(entry().progress?.message).toBe("late");
  });

  it("a finished event stores the record and raises the counter once", () => {
    store().onProgress(progress("importing"));
    store().onFinished(operation({ status: "failed" }));
    expect(entry().finished?.status).toBe("failed");
    expect(store().finishedCounter).toBe(1);
  });
});

describe("the back end's latest progress", () => {
  it("fills a page that heard no event, and never replaces one it heard", () => {
    const stored = progress("importing", { bytesDone: 5000, message: "Importing `t`" });
    store().track(operation({ stage: "importing" }));
    store().onStoredProgress("op-1", stored);
    expect(entry().progress).toEqual(stored);
    expect(entry().highestStage).toBe("importing");
    store().onProgress(progress("importing", { bytesDone: 6000 }));
    store().onStoredProgress("op-1", stored);
    expect(entry().progress?.bytesDone).toBe(6000);
  });
});

describe("a run whose events stop", () => {
  const bytes = (n: number, stage: OperationStage = "exporting") => progress(stage, { bytesDone: n });

  it.each([
    ["exporting", "exporting" as const, true],
    ["importing", "importing" as const, true],
    // Stages that report only at their start or now and then say nothing of a server.
    ["verifying the export", "verifying_export" as const, false],
    ["connecting", "connecting" as const, false],
  ])("%s: waits from STALL_MS after the last event until the next", (_name, stage, stalls) => {
    store().onProgress(bytes(0, stage));
    at(2000);
    store().onProgress(bytes(4000, stage));
    expect(throughputOf(entry(), T0 + 2000)).toBe(2000);
    expect(stalledFor(entry(), T0 + 2000 + STALL_MS - 1)).toBeNull();
    expect(stalledFor(entry(), T0 + 2000 + STALL_MS)).toBe(stalls ? STALL_MS : null);
    // A rate measured before the stall is not the rate while it lasts.
    expect(throughputOf(entry(), T0 + 2000 + STALL_MS)).toBe(stalls ? null : 2000);
    at(2000 + STALL_MS + 100);
    store().onProgress(bytes(4100, stage));
    expect(stalledFor(entry(), T0 + 2000 + STALL_MS + 100)).toBeNull();
  });

  it("a finished run is not waiting", () => {
    store().onProgress(bytes(10));
    store().onFinished(operation({ status: "completed" }));
    expect(stalledFor(entry(), T0 + 60_000)).toBeNull();
  });
});

describe("throughput samples", () => {
  const bytes = (n: number, stage: "exporting" | "importing" = "exporting") => progress(stage, { bytesDone: n });

  it("keeps a sliding window of one stage", () => {
    store().onProgress(bytes(0));
    at(2000);
    store().onProgress(bytes(4000));
    expect(throughputOf(entry(), T0 + 2000)).toBe(2000);
    at(2000 + 8000);
    store().onProgress(bytes(5000));
    expect(entry().samples).toHaveLength(1);
    expect(throughputOf(entry(), T0 + 10_000)).toBeNull();
    at(11_000);
    store().onProgress(bytes(100, "importing"));
    expect(entry().samples.map((s) => s.stage)).toEqual(["importing"]);
  });

  it("keeps samples younger than 8 s and at most 40", () => {
    for (let i = 0; i < 50; i++) {
      at(i * 100);
      store().onProgress(bytes(i * 10));
    }
    expect(entry().samples).toHaveLength(40);
    expect(entry().samples[0].bytes).toBe(100);
    at(4900 + 7999);
    store().onProgress(bytes(9999));
    expect(entry().samples[0].t).toBe(T0 + 4900);
  });

  it("leaves the samples alone for an event without bytes", () => {
    store().onProgress(bytes(10));
    at(9000);
    store().onProgress(progress("exporting"));
    expect(entry().samples).toHaveLength(1);
  });

  const sampled = (samples: Array<[number, number]>): LiveOperation => ({
    operationId: "x",
    progress: null,
    highestStage: null,
    logs: [],
    unheard: [],
    finished: null,
    stageTimes: {},
    seenAt: 0,
    progressAt: null,
    samples: samples.map(([t, b]) => ({ t, bytes: b, stage: "exporting" })),
  });

  it.each([
    ["no entry", null, null],
    ["one sample", sampled([[0, 10]]), null],
    ["0.5 s apart", sampled([[0, 0], [500, 1000]]), null],
    ["a falling count", sampled([[0, 1000], [2000, 10]]), null],
    ["one second apart", sampled([[0, 0], [1000, 1000]]), 1000],
    ["first and last of several", sampled([[0, 0], [1000, 9999], [4000, 8000]]), 2000],
  ])("throughputOf with %s", (_name, value, rate) => {
    expect(throughputOf(value, 4000)).toBe(rate);
  });
});

describe("logs", () => {
  it("caps the list at 2000 lines, dropping the oldest", () => {
    for (let i = 1; i <= 2001; i++) store().onLog(logLine(`line ${i}`));
    const logs = entry().logs;
    expect(logs).toHaveLength(2000);
    expect(logs[0].message).toBe("line 2");
    expect(logs[1999].message).toBe("line 2001");
  });

  // "read" is a get_operation answer holding those lines: the operation's log from its start to
  // the moment of the read. Lines of one message are equal lines (same time, level and text).
  type Step = ["event", string] | ["read", string[]];
  it.each<[string, Step[], string[]]>([
    ["a read before the events of its lines", [["read", ["a", "b"]], ["event", "a"], ["event", "b"], ["event", "c"]], ["a", "b", "c"]],
    ["a read between events", [["event", "a"], ["read", ["a", "b"]], ["event", "b"], ["event", "c"]], ["a", "b", "c"]],
    ["a read after the events", [["event", "a"], ["event", "b"], ["read", ["a", "b"]]], ["a", "b"]],
    ["a read that holds less than the events", [["event", "a"], ["event", "b"], ["read", ["a"]]], ["a", "b"]],
    ["lines written before the page listened", [["event", "c"], ["read", ["a", "b", "c"]], ["event", "d"]], ["a", "b", "c", "d"]],
    ["two reads", [["read", ["a"]], ["event", "a"], ["read", ["a", "b"]], ["event", "b"]], ["a", "b"]],
    ["two equal lines, both read", [["read", ["x", "x"]], ["event", "x"], ["event", "x"]], ["x", "x"]],
    ["two equal lines, one heard before the read", [["event", "x"], ["read", ["x", "x"]], ["event", "x"]], ["x", "x"]],
    ["an equal line after the read", [["read", ["x"]], ["event", "x"], ["event", "x"]], ["x", "x"]],
    ["two equal lines, no read", [["event", "x"], ["event", "x"]], ["x", "x"]],
  ])("shows each line once: %s", (_name, steps, shown) => {
    for (const step of steps) {
      if (step[0] === "event") store().onLog(logLine(step[1]));
      else store().onStoredLogs("op-1", step[1].map((message) => ({ timestamp: logLine(message).timestamp, level: "info", message })));
    }
    expect(entry().logs.map((l) => l.message)).toEqual(shown);
    expect(entry().logs.every((l) => l.operationId === "op-1")).toBe(true);
  });

  it("tells lines apart by time and level too", () => {
    store().onStoredLogs("op-1", [{ timestamp: "2026-03-01T10:00:00.000Z", level: "info", message: "x" }]);
    store().onLog({ ...logLine("x"), timestamp: "2026-03-01T10:00:00.001Z" });
    store().onLog({ ...logLine("x"), level: "warn" });
    store().onLog(logLine("x"));
    expect(entry().logs.map((l) => `${l.timestamp} ${l.level}`)).toEqual([
      "2026-03-01T10:00:00.000Z info",
      "2026-03-01T10:00:00.001Z info",
      "2026-03-01T10:00:00.000Z warn",
    ]);
  });
});

describe("entries", () => {
  it("track after a progress event keeps the progress", () => {
    store().onProgress(progress("importing", { message: "Importing" }));
    store().track(operation({ stage: "exporting" }));
    expect(entry().progress?.message).toBe("Importing");
    expect(entry().highestStage).toBe("importing");
  });

  it("track of a record further on than the events raises the stage and keeps the progress", () => {
    store().onProgress(progress("connecting", { message: "Connecting" }));
    store().track(operation({ stage: "inspecting" }));
    expect(entry()).toMatchObject({ highestStage: "inspecting", progress: { message: "Connecting" } });
  });

  it("track creates an entry with the record's stage and nothing else", () => {
    store().track(operation({ stage: "verifying_export" }));
    expect(entry()).toMatchObject({ highestStage: "verifying_export", progress: null, logs: [], seenAt: T0 });
  });

  it("a finished event for an unseen operation creates a finished entry", () => {
    store().onFinished(operation({ id: "new", status: "completed" }));
    expect(entry("new")).toMatchObject({ progress: null, finished: { id: "new" } });
    expect(store().finishedCounter).toBe(1);
  });

  it("lists running operations in creation order and forgets dismissed ones", () => {
    store().track(operation({ id: "a" }));
    store().onLog(logLine("x", "b"));
    store().onProgress(progress("exporting", { operationId: "c" }));
    store().onProgress(progress("importing", { operationId: "a" }));
    store().onFinished(operation({ id: "b", status: "completed" }));
    expect(selectRunningOperations(store()).map((e) => e.operationId)).toEqual(["a", "c"]);
    store().dismiss("a");
    expect([...store().live.keys()]).toEqual(["b", "c"]);
  });

  it("replaces the map on every change", () => {
    const before = store().live;
    store().onLog(logLine("x"));
    expect(store().live).not.toBe(before);
  });
});
