import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  formatBytes,
  serverLabel,
  serverShortLabel,
  formatDateTime,
  formatDuration,
  formatNumber,
  formatRelativeTime,
  formatTime,
} from "./format";

describe("formatBytes", () => {
  it.each([
    [null, "—"],
    [undefined, "—"],
    [Number.NaN, "—"],
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [99.94 * 1024, "99.9 KB"],
    [100 * 1024, "100 KB"],
    [512 * 1024 ** 2, "512 MB"],
    [100 * 1024 ** 3, "100 GB"],
    [1024 ** 4, "1.0 TB"],
    [1024 ** 5, "1024 TB"],
  ])("%s gives %s", (n, text) => {
    expect(formatBytes(n as number | null)).toBe(text);
  });
});

describe("formatDuration", () => {
  it.each([
    [null, "—"],
    [0, "0 ms"],
    [999, "999 ms"],
    [1000, "1s"],
    [59_499, "59s"],
    [59_500, "1m 0s"],
    [61_000, "1m 1s"],
    [3_599_000, "59m 59s"],
    [3_600_000, "1h 0m"],
    [3_600_000 * 26 + 61_000, "26h 1m"],
  ])("%s gives %s", (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });
});

describe("formatNumber", () => {
  it("shows the dash for none", () => expect(formatNumber(null)).toBe("—"));
  // One form whatever the locale: the engine's own grouping follows the process's.
  it.each([
    [0, "0"],
    [999, "999"],
    [1000, "1,000"],
    [1000981, "1,000,981"],
    [-1234567, "-1,234,567"],
    [1234.5, "1,234.5"],
  ])("%s is %s", (n, text) => expect(formatNumber(n)).toBe(text));
});

describe("date formatters", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2026-03-31T12:00:00.000Z"));
  });
  afterEach(() => vi.useRealTimers());

  const ago = (ms: number) => new Date(Date.now() - ms).toISOString();

  it.each([
    ["", "never"],
    ["not a date", "not a date"],
  ])("formatRelativeTime(%j) is %s", (text, expected) => {
    expect(formatRelativeTime(text)).toBe(expected);
  });

  it.each([
    [0, "just now"],
    [44_000, "just now"],
    [45_000, "1 min ago"],
    [89_000, "1 min ago"],
    [90_000, "2 min ago"],
    [59 * 60_000, "59 min ago"],
    [60 * 60_000, "1 h ago"],
    [23 * 3_600_000, "23 h ago"],
    [24 * 3_600_000, "1 d ago"],
    [29 * 86_400_000, "29 d ago"],
  ])("formatRelativeTime of %i ms ago is %s", (ms, expected) => {
    expect(formatRelativeTime(ago(ms))).toBe(expected);
  });

  it("shows the date and time from 30 days on", () => {
    const text = ago(30 * 86_400_000);
    expect(formatRelativeTime(text)).toBe(formatDateTime(text));
    expect(formatRelativeTime(text)).not.toMatch(/ago/);
  });

  it("keeps invalid texts and shows the dash for empty dates", () => {
    expect(formatDateTime("")).toBe("—");
    expect(formatDateTime(null)).toBe("—");
    expect(formatDateTime("soon")).toBe("soon");
    expect(formatTime("soon")).toBe("soon");
    expect(formatDateTime("2026-03-01T10:15:30.123Z")).toMatch(/2026/);
    expect(formatTime("2026-03-01T10:15:30.123Z")).toMatch(/\d{2}.\d{2}.\d{2}/);
  });
});

describe("serverLabel", () => {
  it.each([
    ["10.11.19-MariaDB-0+deb12u1", "MariaDB 10.11.19-0+deb12u1"],
    ["11.4.2-MariaDB", "MariaDB 11.4.2"],
    ["8.0.36", "MySQL 8.0.36"],
    ["8.4.0-commercial", "MySQL 8.4.0-commercial"],
  ])("%s", (version, label) => expect(serverLabel(version)).toBe(label));
});

describe("serverShortLabel", () => {
  it.each([
    ["10.11.19-MariaDB-0+deb12u1", "MariaDB 10.11.19"],
    ["5.5.5-10.11.19-MariaDB-log", "MariaDB 10.11.19"],
    ["8.0.36-0ubuntu0.22.04.1", "MySQL 8.0.36"],
    ["8.4.0", "MySQL 8.4.0"],
    ["unknown", "MySQL unknown"],
  ])("%s", (version, label) => expect(serverShortLabel(version)).toBe(label));
});
