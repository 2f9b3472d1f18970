import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { clearedText, createLoadScheduler, historyFilter, loadDelay, shownLogs } from "./historyLoad";

describe("historyFilter", () => {
  it.each([
    ["all", "", { status: null, search: null, limit: 1000 }],
    ["all", "   ", { status: null, search: null, limit: 1000 }],
    ["failed", " shop ", { status: "failed", search: "shop", limit: 1000 }],
  ] as const)("%s %j", (status, search, expected) => {
    expect(historyFilter(status, search)).toEqual(expected);
  });
});

describe("load scheduling", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("three quick keys load once, 200 ms after the last; a status change loads at once", () => {
    const run = vi.fn();
    const scheduler = createLoadScheduler(run);
    for (const text of ["a", "ab", "abc"]) {
      scheduler.schedule(loadDelay(text));
      vi.advanceTimersByTime(100);
    }
    expect(run).not.toHaveBeenCalled();
    vi.advanceTimersByTime(99);
    expect(run).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(run).toHaveBeenCalledTimes(1);
    scheduler.schedule(loadDelay(""));
    vi.advanceTimersByTime(0);
    expect(run).toHaveBeenCalledTimes(2);
  });

  it("a cancelled load never runs", () => {
    const run = vi.fn();
    const scheduler = createLoadScheduler(run);
    scheduler.schedule(200);
    scheduler.cancel();
    vi.advanceTimersByTime(1000);
    expect(run).not.toHaveBeenCalled();
  });
});

describe("texts and lines", () => {
  it.each([
    [0, "Removed 0 history entries"],
    [1, "Removed 1 history entry"],
    [3, "Removed 3 history entries"],
  ])("%d → %s", (n, text) => {
    expect(clearedText(n)).toBe(text);
  });

  it.each([
    [true, ["a", "b"], ["a"], ["a", "b"]],
    [true, ["a"], ["a"], ["a"]],
    [true, undefined, ["a"], ["a"]],
    [false, ["a", "b"], ["a"], ["a"]],
  ])("active %s live %j stored %j", (active, live, stored, expected) => {
    expect(shownLogs(active, live, stored)).toEqual(expected);
  });
});
