import { describe, expect, it } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import { formatShortcut, shortcutAction, type KeyLike } from "./shortcuts";
import { quitDialogText } from "./quitText";
import { nextTheme } from "./Sidebar";
import { errorReportText } from "../components/ErrorAlert";
import { ProgressCircle, progressGeometry } from "../components/ProgressCircle";
import { StatusBadge } from "../components/badges";
import { percentText, stepOf } from "../components/ActiveOperationCard";

const key = (k: string, mods: Partial<KeyLike> = {}): KeyLike => ({
  key: k,
  metaKey: false,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe("shortcutAction", () => {
  it.each([
    [key("1", { ctrlKey: true }), "nav_dashboard"],
    [key("2", { metaKey: true }), "nav_connections"],
    [key("3", { ctrlKey: true }), "nav_clone"],
    [key("4", { ctrlKey: true }), "nav_history"],
    [key(",", { ctrlKey: true }), "settings"],
    [key("n", { ctrlKey: true }), "new_connection"],
    [key("n", { metaKey: true }), "new_connection"],
    [key("N", { ctrlKey: true, shiftKey: true }), "new_clone"],
    [key("N", { metaKey: true, shiftKey: true }), "new_clone"],
    [key("1", { ctrlKey: true, altKey: true }), null],
    [key("1", { metaKey: true, altKey: true }), null],
    [key("1"), null],
    [key("n", { shiftKey: true }), null],
    [key("5", { ctrlKey: true }), null],
    [key("c", { ctrlKey: true }), null],
  ])("%j gives %s", (event, id) => {
    expect(shortcutAction(event)).toBe(id);
  });
});

describe("formatShortcut", () => {
  it.each([
    ["Mod+N", true, "⌘N"],
    ["Mod+Shift+N", true, "⌘⇧N"],
    ["Mod+,", true, "⌘,"],
    ["Mod+1", false, "Ctrl+1"],
    ["Mod+Shift+N", false, "Ctrl+Shift+N"],
  ])("%s on mac=%s is %s", (text, mac, shown) => {
    expect(formatShortcut(text, mac)).toBe(shown);
  });
});

describe("quitDialogText", () => {
  it.each([
    [1, "A clone is still running. Quitting cancels it and"],
    [null, "A clone is still running. Quitting cancels it and"],
    [2, "2 clones are still running. Quitting cancels them and"],
    [3, "3 clones are still running. Quitting cancels them and"],
  ])("for %s", (count, start) => {
    expect(quitDialogText(count)).toMatch(new RegExp(`^${start}`));
    expect(quitDialogText(count)).toMatch(/it will not be cleaned up automatically\.$/);
  });
});

describe("theme cycle", () => {
  it("steps system, light, dark and back", () => {
    expect([nextTheme("system"), nextTheme("light"), nextTheme("dark")]).toEqual(["light", "dark", "system"]);
  });
});

describe("errorReportText", () => {
  it("is one line without details and adds details after an empty line", () => {
    expect(errorReportText({ code: "io", message: "Could not open export: gone" })).toBe(
      "[io] Could not open export: gone",
    );
    expect(errorReportText({ code: "export", message: "m", details: "line 1\nline 2" })).toBe(
      "[export] m\n\nline 1\nline 2",
    );
  });
});

describe("ProgressCircle", () => {
  it.each([
    ["active without fraction spins", "active", null, { spinning: true, shown: 0, value: undefined }],
    ["active with NaN spins", "active", Number.NaN, { spinning: true, value: undefined }],
    ["active 1.7 is a full circle at 100", "active", 1.7, { spinning: false, offset: 0, value: 100 }],
    ["active -0.2 is empty at 0", "active", -0.2, { spinning: false, shown: 0, value: 0 }],
    ["active 0.256 shows 26", "active", 0.256, { value: 26 }],
    ["active 0.5004 draws the arc of the 50 it shows", "active", 0.5004, { shown: 0.5, offset: Math.PI * 56, value: 50 }],
    ["done is full at 100", "done", null, { offset: 0, value: 100 }],
    ["failed 0.4 is a full circle without value", "failed", 0.4, { spinning: false, offset: 0, value: undefined }],
    ["cancelled is a full circle", "cancelled", 0.4, { offset: 0, value: undefined }],
  ] as const)("%s", (_name, state, fraction, expected) => {
    expect(progressGeometry(120, 8, fraction, state)).toMatchObject(expected);
  });

  it("renders a progress bar with the value and the state's colour", () => {
    const failed = renderToStaticMarkup(<ProgressCircle state="failed" fraction={0.4} showIcon />);
    expect(failed).toContain('role="progressbar"');
    expect(failed).not.toContain("aria-valuenow");
    expect(failed).toContain("stroke-destructive");
    expect(failed).toContain('stroke-dashoffset="0"');
    const spinning = renderToStaticMarkup(<ProgressCircle state="active" fraction={null} />);
    expect(spinning).toContain("animate-ring-spin");
    const half = renderToStaticMarkup(<ProgressCircle state="active" fraction={0.5} />);
    expect(half).toContain('aria-valuenow="50"');
    const circumference = 2 * Math.PI * 56;
    expect(half).toContain(`stroke-dashoffset="${circumference * 0.5}"`);
  });
});

describe("running clone card helpers", () => {
  it.each([
    [null, 1],
    ["connecting", 1],
    ["verifying_restore", 7],
    ["completed", 7],
  ] as const)("stage %s is step %i", (stage, step) => {
    expect(stepOf(stage)).toBe(step);
  });

  it("shows a rounded percentage, empty without a fraction", () => {
    expect(percentText(0.426)).toBe("43%");
    expect(percentText(null)).toBe("");
  });

  it("StatusBadge of an unknown status spins without text", () => {
    const html = renderToStaticMarkup(<StatusBadge status="mystery" />);
    expect(html).toContain("animate-spin");
    expect(html.replace(/<[^>]+>/g, "")).toBe("");
  });
});
