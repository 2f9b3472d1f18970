import { describe, expect, it } from "vitest";
import type { OperationStage } from "../../lib/types";
import type { LiveOperation } from "../../stores/liveOperations";
import { operation, progress } from "../../test/records";
import {
  cancelPhase,
  cancelText,
  circleFraction,
  circleState,
  connectors,
  progressSubtitle,
  progressTitle,
  progressViewState,
  runStatistics,
  stageDuration,
  stageMark,
  stepText,
  timelineFill,
} from "./progressView";

function entry(overrides: Partial<LiveOperation> = {}): LiveOperation {
  return {
    operationId: "op-1",
    progress: null,
    highestStage: null,
    logs: [],
    unheard: [],
    finished: null,
    stageTimes: {},
    samples: [],
    seenAt: 1000,
    progressAt: null,
    ...overrides,
  };
}

describe("progressViewState", () => {
  it.each<[string, LiveOperation | null, ReturnType<typeof operation> | null, OperationStage]>([
    ["nothing known", null, null, "connecting"],
    ["record only", null, operation({ stage: "importing" }), "importing"],
    ["tracked stage beats the record", entry({ highestStage: "exporting" }), operation({ stage: "connecting" }), "exporting"],
    ["progress beats the tracked stage", entry({ highestStage: "exporting", progress: progress("importing") }), null, "importing"],
    // Events, the loaded record and the running list arrive in any order: the furthest wins.
    ["a record further on beats the events that arrive after it", entry({ highestStage: "connecting", progress: progress("connecting") }), operation({ stage: "inspecting" }), "inspecting"],
    ["a late event of a left stage keeps the stage", entry({ highestStage: "verifying_export", progress: progress("exporting") }), operation({ stage: "exporting" }), "verifying_export"],
    ["finished record beats progress", entry({ progress: progress("importing"), finished: operation({ stage: "verifying_restore", status: "failed" }) }), null, "verifying_restore"],
  ])("%s → %s", (_, e, record, stage) => {
    expect(progressViewState(e, record).currentStage).toBe(stage);
  });
});

describe("titles, circle and step", () => {
  const cases: Array<[string, LiveOperation, string, string, string]> = [
    ["before any event", entry(), "Connecting", "active", "Step 1 of 7"],
    ["verifying restore", entry({ progress: progress("verifying_restore") }), "Verifying restore", "active", "Step 7 of 7"],
    ["completed event while running", entry({ progress: progress("completed") }), "Completed", "active", "Step 7 of 7"],
    ["completed", entry({ finished: operation({ status: "completed", stage: "completed" }) }), "Clone completed and verified", "done", "Step 7 of 7"],
    ["cancelled", entry({ finished: operation({ status: "cancelled", stage: "exporting" }) }), "Clone cancelled", "cancelled", "Step 3 of 7"],
    ["interrupted", entry({ finished: operation({ status: "interrupted", stage: "importing" }) }), "Failed while importing", "failed", "Step 6 of 7"],
    ["failed in export check", entry({ finished: operation({ status: "failed", stage: "verifying_export" }) }), "Failed while verifying export", "failed", "Step 4 of 7"],
  ];
  it.each(cases)("%s", (_, e, title, state, step) => {
    const view = progressViewState(e, null);
    expect([progressTitle(view), circleState(view), stepText(view)]).toEqual([title, state, step]);
  });

  it("applies a fraction only to the current stage and only while running", () => {
    const current = entry({ progress: progress("exporting", { fraction: 0.4 }) });
    expect(circleFraction(progressViewState(current, null), current)).toBe(0.4);
    const stale = entry({ highestStage: "verifying_export", progress: progress("exporting", { fraction: 0.4 }) });
    const staleView = { ...progressViewState(stale, null), currentStage: "verifying_export" as const };
    expect(circleFraction(staleView, stale)).toBe(null);
    const done = entry({ progress: progress("importing", { fraction: 1 }), finished: operation({ stage: "importing", status: "failed" }) });
    expect(circleFraction(progressViewState(done, null), done)).toBe(null);
  });

  it("subtitles: message, Starting…, total", () => {
    expect(progressSubtitle(progressViewState(entry(), null), entry(), 0)).toBe("Starting…");
    const msg = entry({ progress: progress("exporting", { message: "Exporting shop" }), progressAt: 0 });
    expect(progressSubtitle(progressViewState(msg, null), msg, 1000)).toBe("Exporting shop");
    const noDuration = entry({ finished: operation({ status: "completed", stage: "completed", durationMs: null }) });
    expect(progressSubtitle(progressViewState(noDuration, null), noDuration, 0)).toBe("— total");
    const withDuration = entry({ finished: operation({ status: "completed", stage: "completed", durationMs: 65000 }) });
    expect(progressSubtitle(progressViewState(withDuration, null), withDuration, 0)).toBe("1m 5s total");
  });

  it.each<[OperationStage, string]>([
    ["exporting", "Waiting for the source server: no progress for 12s"],
    ["importing", "Waiting for the destination server: no progress for 12s"],
  ])("a stalled %s says which server it waits for", (stage, text) => {
    const quiet = entry({ progress: progress(stage, { message: "Importing `t`" }), progressAt: 1000 });
    expect(progressSubtitle(progressViewState(quiet, null), quiet, 13_000)).toBe(text);
  });
});

describe("connectors and timeline", () => {
  it.each<[string, LiveOperation, [boolean, boolean, boolean], [boolean, boolean, boolean], number]>([
    ["connecting", entry(), [false, false, false], [false, false, false], 0],
    ["exporting", entry({ progress: progress("exporting") }), [true, false, false], [false, false, false], 2],
    ["importing", entry({ progress: progress("importing") }), [false, true, false], [true, false, false], 5],
    ["failed in export", entry({ finished: operation({ status: "failed", stage: "exporting" }) }), [false, false, true], [false, false, false], 2],
    ["failed in import", entry({ finished: operation({ status: "failed", stage: "importing" }) }), [false, true, false], [false, false, true], 5],
    ["completed", entry({ finished: operation({ status: "completed", stage: "completed" }) }), [false, true, false], [false, true, false], 6],
  ])("%s", (_, e, first, second, fill) => {
    const view = progressViewState(e, null);
    const [a, b] = connectors(view);
    expect([a.flowing, a.done, a.failed]).toEqual(first);
    expect([b.flowing, b.done, b.failed]).toEqual(second);
    expect(timelineFill(view)).toBe(fill);
  });

  it("marks stages done, current, failed and pending", () => {
    const running = progressViewState(entry({ progress: progress("exporting") }), null);
    expect([0, 1, 2, 3].map((i) => stageMark(running, i))).toEqual(["done", "done", "current", "pending"]);
    const failed = progressViewState(entry({ finished: operation({ status: "failed", stage: "exporting" }) }), null);
    expect([1, 2, 3].map((i) => stageMark(failed, i))).toEqual(["done", "failed", "pending"]);
    const completed = progressViewState(entry({ finished: operation({ status: "completed", stage: "completed" }) }), null);
    expect(stageMark(completed, 6)).toBe("done");
  });

  it("times a closed stage, the running stage up to now, and nothing else", () => {
    const e = entry({
      progress: progress("exporting"),
      stageTimes: { connecting: { start: 0, end: 400 }, exporting: { start: 1000 }, inspecting: { start: 400 } },
    });
    const view = progressViewState(e, null);
    expect(stageDuration(view, e, "connecting", 5000)).toBe("400 ms");
    expect(stageDuration(view, e, "exporting", 5000)).toBe("4s");
    expect(stageDuration(view, e, "inspecting", 5000)).toBe(null);
    expect(stageDuration(view, e, "importing", 5000)).toBe(null);
  });
});

describe("runStatistics", () => {
  const samples = [
    { t: 0, bytes: 0, stage: "importing" as const },
    { t: 2000, bytes: 2048, stage: "importing" as const },
  ];

  it("shows the four outcome tiles when completed", () => {
    const e = entry({
      finished: operation({ status: "completed", stage: "completed", durationMs: 2000, exportSizeBytes: 2048, tableCount: 3, rowsImported: 1200 }),
    });
    const tiles = runStatistics(progressViewState(e, null), e, 0);
    expect(tiles.map((t) => [t.label, t.value])).toEqual([
      ["Duration", "2s"],
      ["Export size", "2.0 KB"],
      ["Tables", "3"],
      ["Rows imported", (1200).toLocaleString()],
    ]);
  });

  it("measures an import: read bytes, statements, throughput and time left", () => {
    const e = entry({
      progress: progress("importing", { bytesDone: 2048, bytesTotal: 4096, itemsDone: 10 }),
      samples,
    });
    const record = operation({ startedAt: new Date(10_000).toISOString() });
    const tiles = runStatistics(progressViewState(e, record), e, 40_000);
    expect(tiles).toEqual([
      { label: "Elapsed", value: "30s", sub: "and counting" },
      { label: "Export read", value: "2.0 KB", sub: "of 4.0 KB" },
      { label: "Throughput", value: "1.0 KB/s", sub: "measured" },
      { label: "Time left", value: "2s", sub: "at the current rate" },
    ]);
  });

  it.each<[boolean | null, string]>([
    [true, "compressed, checksummed"],
    [false, "uncompressed, checksummed"],
    [null, "checksummed"],
  ])("the export size of a file recorded as compressed: %s says %s", (compressed, sub) => {
    const e = entry({ finished: operation({ status: "completed", stage: "completed", exportSizeBytes: 10, exportCompressed: compressed }) });
    expect(runStatistics(progressViewState(e, null), e, 0)[1].sub).toBe(sub);
  });

  it("a stalled import shows no rate and no time left, however it measured before", () => {
    const e = entry({ progress: progress("importing", { bytesDone: 2048, bytesTotal: 4096 }), samples, progressAt: 2000 });
    const view = progressViewState(e, null);
    expect(runStatistics(view, e, 2000 + 4999).slice(2)).toEqual([
      { label: "Throughput", value: "1.0 KB/s", sub: "measured" },
      { label: "Time left", value: "2s", sub: "at the current rate" },
    ]);
    expect(runStatistics(view, e, 2000 + 5000).slice(2)).toEqual([
      { label: "Throughput", value: "—", sub: "waiting for the server" },
      { label: "Time left", value: "—", sub: "shown when measurable" },
    ]);
  });

  it("keeps time left unknown while exporting and counts items without byte totals", () => {
    const e = entry({
      progress: progress("exporting", { bytesDone: 2048, bytesTotal: 4096 }),
      samples: samples.map((s) => ({ ...s, stage: "exporting" as const })),
    });
    const tiles = runStatistics(progressViewState(e, null), e, 1000);
    expect(tiles[1]).toEqual({ label: "SQL dumped", value: "2.0 KB", sub: "of ~4.0 KB" });
    expect(tiles[3]).toEqual({ label: "Time left", value: "—", sub: "shown when measurable" });
    const items = entry({ progress: progress("verifying_restore", { itemsDone: 2, itemsTotal: 5 }) });
    expect(runStatistics(progressViewState(items, null), items, 1000)[1]).toEqual({ label: "Data processed", value: "—", sub: "2 of 5 items" });
  });

  it("stops the clock at the final duration and never goes below zero", () => {
    const failed = entry({ finished: operation({ status: "failed", durationMs: 7000 }) });
    expect(runStatistics(progressViewState(failed, null), failed, 999_999)[0]).toEqual({ label: "Elapsed", value: "7s", sub: "until it stopped" });
    const undated = entry({ finished: operation({ status: "failed", durationMs: null }) });
    expect(runStatistics(progressViewState(undated, null), undated, 999_999)[0]).toEqual({ label: "Elapsed", value: "—", sub: "until it stopped" });
    const future = operation({ startedAt: new Date(50_000).toISOString() });
    expect(runStatistics(progressViewState(entry(), future), entry(), 10_000)[0].value).toBe("0 ms");
    expect(runStatistics(progressViewState(entry(), null), entry({ seenAt: 1000 }), 4000)[0].value).toBe("3s");
  });
});

describe("texts", () => {
  it.each<[OperationStage, boolean]>([
    ["connecting", false],
    ["verifying_export", false],
    ["preparing_destination", true],
    ["importing", true],
  ])("cancel text at %s mentions partial data: %s", (stage, partial) => {
    const view = progressViewState(entry({ progress: progress(stage) }), null);
    expect(cancelText(cancelPhase(view, false)).includes("partially imported")).toBe(partial);
  });

  // The back end refused a cancel confirmed on the export's terms: the view had not heard yet.
  it("the back end's word that the destination phase began changes the text", () => {
    const view = progressViewState(entry({ progress: progress("verifying_export") }), null);
    expect(cancelPhase(view, true)).toBe("destination");
    expect(cancelText(cancelPhase(view, true))).toContain("partially imported");
  });
});
