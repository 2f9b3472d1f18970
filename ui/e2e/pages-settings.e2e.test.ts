import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { appSuite } from "./support/app";
import { layoutShown, toastTexts } from "./support/page";

const suite = appSuite();

async function openSettings(page: Page) {
  await layoutShown(page);
  await page.keyboard.press("Control+Comma");
  await page.getByRole("button", { name: "Save changes" }).waitFor();
}

describe("settings page", () => {
  it("refuses out-of-range numbers without sending, then saves 36500 days", async () => {
    const app = await suite.open();
    const { page } = app;
    await openSettings(page);
    const save = page.getByRole("button", { name: "Save changes" });
    for (const [label, value, message] of [
      ["Keep history (days)", "36501", "0 or more days"],
      ["Operation timeout (minutes)", "1441", "0–1440 minutes"],
      ["Maximum concurrent clones", "0", "1–8"],
    ]) {
      await page.getByLabel(label).fill(value);
      await save.click();
      await expect.poll(() => page.getByText(message, { exact: true }).isVisible(), { message: label }).toBe(true);
      await page.getByLabel(label).fill(label.startsWith("Keep") ? "90" : label.startsWith("Operation") ? "0" : "2");
    }
    expect(app.callsOf("update_settings")).toHaveLength(0);
    await page.getByLabel("Keep history (days)").fill("36500");
    await save.click();
    await expect.poll(() => toastTexts(page)).toContain("Settings saved");
    const sent = app.callsOf("update_settings")[0];
    expect((sent.args as { settings: { historyRetentionDays: number } }).settings.historyRetentionDays).toBe(36500);
    expect(sent.answer.ok).toBe(true);
    // The tools are detected again after the save.
    await expect.poll(() => app.callsOf("detect_cli_tools").length).toBe(2);
  });

  it("sends a spaces-only path as null", async () => {
    const app = await suite.open();
    const { page } = app;
    await openSettings(page);
    await page.getByLabel("mysql path").fill("   ");
    await page.getByRole("button", { name: "Save changes" }).click();
    await expect.poll(() => app.callsOf("update_settings").length).toBe(1);
    expect((app.callsOf("update_settings")[0].args as { settings: { mysqlPath: unknown } }).settings.mysqlPath).toBe(null);
  });

  it("a theme change saves only the theme and keeps the other edits unsaved", async () => {
    const app = await suite.open();
    const { page } = app;
    await openSettings(page);
    await page.getByLabel("SSH timeout (seconds)").fill("45");
    await page.getByRole("radio", { name: "Dark" }).click();
    await expect.poll(() => app.callsOf("update_settings").length).toBe(1);
    const sent = (app.callsOf("update_settings")[0].args as { settings: { theme: string; sshTimeoutSecs: number } }).settings;
    expect([sent.theme, sent.sshTimeoutSecs]).toEqual(["dark", 20]);
    await expect.poll(() => page.evaluate(() => document.documentElement.classList.contains("dark"))).toBe(true);
    expect(await page.getByLabel("SSH timeout (seconds)").inputValue()).toBe("45");
    expect(await page.getByRole("button", { name: "Save changes" }).isEnabled()).toBe(true);
  });

  it("with no trusted keys says that known_hosts is honoured", async () => {
    const app = await suite.open();
    const { page } = app;
    await openSettings(page);
    await expect.poll(() => page.getByTestId("no-host-keys").textContent()).toContain("~/.ssh/known_hosts");
  });
});
