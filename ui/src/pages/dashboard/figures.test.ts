import { describe, expect, it } from "vitest";
import { operation, profile } from "../../test/records";
import { dashboardFigures, profileCounts, runningHeading } from "./figures";

describe("dashboardFigures", () => {
  const recent = new Date(Date.now() - 5000).toISOString();
  it.each<[string, ReturnType<typeof operation>[], [string, string, string, string]]>([
    ["no history", [], ["0", "—", "—", "—"]],
    [
      "failed and cancelled only",
      [operation({ status: "failed", startedAt: recent }), operation({ status: "cancelled" })],
      ["0", "0%", "—", "just now"],
    ],
    [
      "a running one does not count as finished",
      [operation({ status: "importing", startedAt: recent }), operation({ status: "completed", exportSizeBytes: 2048 })],
      ["1", "100%", "2.0 KB", "just now"],
    ],
    [
      "sizes of completed clones only, a missing size counts 0",
      [
        operation({ status: "completed", exportSizeBytes: null, startedAt: recent }),
        operation({ status: "completed", exportSizeBytes: 1024 }),
        operation({ status: "failed", exportSizeBytes: 999999 }),
        operation({ status: "interrupted" }),
      ],
      ["2", "50%", "1.0 KB", "just now"],
    ],
    ["completed without sizes", [operation({ status: "completed", startedAt: recent })], ["1", "100%", "—", "just now"]],
    [
      "two of three rounds to 67%",
      [operation({ status: "completed", startedAt: recent }), operation({ status: "completed" }), operation({ status: "failed" })],
      ["2", "67%", "—", "just now"],
    ],
  ])("%s", (_, ops, expected) => {
    const f = dashboardFigures(ops);
    expect([f.completed, f.successRate, f.dataCloned, f.lastClone]).toEqual(expected);
  });

  // A file written with compression off is no compressed export, nor one whose record predates
  // the store knowing; a failed clone's file is not summed, so it names nothing.
  it.each<[string, Array<boolean | null>, string]>([
    ["all compressed", [true, true], "Exports (compressed)"],
    ["one uncompressed", [true, false], "Exports on disk"],
    ["one not recorded", [null], "Exports on disk"],
  ])("the exports figure with %s", (_, kinds, label) => {
    const ops = kinds.map((exportCompressed) => operation({ status: "completed", exportSizeBytes: 10, exportCompressed }));
    ops.push(operation({ status: "failed", exportSizeBytes: 10, exportCompressed: false }));
    expect(dashboardFigures(ops).dataClonedLabel).toBe(label);
  });

  it("counts profiles by environment in a fixed order, leaving out empty ones", () => {
    const profiles = [
      { ...profile("a", "A"), environment: "production" as const },
      { ...profile("b", "B"), environment: "local" as const },
      { ...profile("c", "C"), environment: "production" as const },
    ];
    expect(profileCounts(profiles)).toEqual([
      { environment: "local", count: 1 },
      { environment: "production", count: 2 },
    ]);
  });

  it.each([
    [1, "clone in progress"],
    [2, "clones in progress"],
  ])("%d running → %s", (n, text) => {
    expect(runningHeading(n)).toBe(text);
  });
});
