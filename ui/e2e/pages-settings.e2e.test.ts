import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { appSuite } from "./support/app";
import { layoutShown, toastTexts } from "./support/page";
import { trustTestServer } from "./support/profiles";

const suite = appSuite();

interface ToolReport {
  mysqldump: { path: string | null };
}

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

  it("a refused save says so beside the button and takes the user to the field", async () => {
    const app = await suite.open();
    const { page } = app;
    await page.setViewportSize({ width: 1000, height: 640 });
    await openSettings(page);
    const save = page.getByRole("button", { name: "Save changes" });
    const pageTop = () => page.locator("[data-page]").evaluate((e) => e.scrollTo(0, 0));
    // Wholly inside the window and the page's scroller.
    const inView = (label: string) =>
      page.getByLabel(label, { exact: true }).evaluate((input) => {
        const box = input.getBoundingClientRect();
        const scroller = document.querySelector("[data-page]")!.getBoundingClientRect();
        return box.top >= scroller.top && box.bottom <= Math.min(scroller.bottom, window.innerHeight);
      });
    const focused = () => page.evaluate(() => document.activeElement?.id ?? null);
    const beside = page.getByRole("alert").filter({ hasText: /^Not saved/ });

    for (const [label, value, id, notice, refusedBy] of [
      ["Keep history (days)", "36501", "history-retention", "Not saved — check “Keep history (days)”.", "page"],
      ["Backup directory", "/nonexistent-tarnwell-backups", "backup-dir", "Not saved — check “Backup directory”.", "back end"],
    ] as const) {
      await page.getByLabel(label, { exact: true }).fill(value);
      await pageTop();
      expect(await inView(label), label).toBe(false);
      const sent = app.sentOf("update_settings").length;
      await save.click();
      await expect.poll(() => beside.textContent(), { message: label }).toBe(notice);
      const [button, text] = [(await save.boundingBox())!, (await beside.boundingBox())!];
      expect(Math.abs(text.y + text.height / 2 - (button.y + button.height / 2)), label).toBeLessThan(button.height / 2);
      await expect.poll(focused, { message: label }).toBe(id);
      expect(await inView(label), label).toBe(true);
      if (refusedBy === "page") {
        expect(app.sentOf("update_settings")).toHaveLength(sent);
        await page.getByLabel(label, { exact: true }).fill("90");
      } else {
        const answer = app.callsOf("update_settings").at(-1)!.answer as { ok: boolean; error: { message: string } };
        expect(answer.ok).toBe(false);
        const alert = page.getByRole("alert").filter({ hasText: "Settings were not saved" });
        expect(await alert.textContent()).toContain(answer.error.message);
        expect(await page.locator("#backup-dir-error").textContent()).toBe(answer.error.message);
        // Editing another field leaves the refusal; emptying the refused one takes every trace
        // of it away, with nothing left to save.
        const stored = await app.harness.call<{ historyRetentionDays: number }>("get_settings");
        await page.getByLabel("Keep history (days)", { exact: true }).fill("91");
        expect(await alert.isVisible()).toBe(true);
        await page.getByLabel("Keep history (days)", { exact: true }).fill(String(stored.historyRetentionDays));
        await page.getByLabel(label, { exact: true }).fill("");
        await expect.poll(() => page.getByRole("alert").count()).toBe(0);
        expect(await page.locator("#backup-dir-error").count()).toBe(0);
        expect(await save.isDisabled()).toBe(true);
      }
    }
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

describe("settings that reach the back end", () => {
  it("a changed mysqldump path takes effect in the tool report only after the save", async () => {
    const app = await suite.open();
    const { page } = app;
    await openSettings(page);
    await expect.poll(() => app.callsOf("detect_cli_tools").length).toBe(1);
    const detected = (app.callsOf("detect_cli_tools")[0].answer as { value: ToolReport }).value.mysqldump.path;
    expect(detected).not.toBe(null);
    const other = detected === "/usr/bin/mariadb-dump" ? "/usr/bin/mysqldump" : "/usr/bin/mariadb-dump";
    await expect.poll(() => page.getByText(`— ${detected}`).count()).toBe(1);

    await app.harness.call("harness_answer_file_dialogs", { answers: [other] });
    await page.getByRole("button", { name: "Choose file" }).first().click();
    await expect.poll(() => page.getByLabel("mysqldump path").inputValue()).toBe(other);
    expect(app.shellRecords("dialog_open")[0].args).toMatchObject({ title: "Choose mysqldump", directory: false });
    expect(await page.getByText("Save to apply changed paths before detecting.").isVisible()).toBe(true);

    // Detect before saving still reports the stored choice.
    await page.getByRole("button", { name: "Detect", exact: true }).click();
    await expect.poll(() => app.callsOf("detect_cli_tools").length).toBe(2);
    expect((app.callsOf("detect_cli_tools")[1].answer as { value: ToolReport }).value.mysqldump.path).toBe(detected);

    await page.getByRole("button", { name: "Save changes" }).click();
    await expect.poll(() => app.callsOf("detect_cli_tools").length).toBe(3);
    const order = app.sent.map((c) => c.cmd).filter((cmd) => cmd === "update_settings" || cmd === "detect_cli_tools");
    expect(order.slice(-2)).toEqual(["update_settings", "detect_cli_tools"]);
    expect((app.callsOf("update_settings")[0].args as { settings: { mysqldumpPath: string } }).settings.mysqldumpPath).toBe(other);
    expect((app.callsOf("detect_cli_tools")[2].answer as { value: ToolReport }).value.mysqldump.path).toBe(other);
    await expect.poll(() => page.getByText(`— ${other}`).count()).toBe(1);
    expect(await page.getByText("Save to apply changed paths before detecting.").count()).toBe(0);
  });

  it("confirming a removal closes at once; the last key's removal, once answered, brings back the known_hosts sentence", async () => {
    let key = { host: "", port: 0, fingerprint: "" };
    const app = await suite.open({
      before: async (a) => {
        key = await trustTestServer(a);
      },
    });
    const { page } = app;
    await openSettings(page);
    const remove = page.getByRole("button", { name: `Remove key for ${key.host}` });
    await remove.waitFor();
    expect(await page.getByText(key.fingerprint).isVisible()).toBe(true);
    expect(await page.getByTestId("no-host-keys").count()).toBe(0);
    await remove.click();
    const confirm = page.getByRole("alertdialog", { name: "Remove trusted host key?" });
    expect(await confirm.textContent()).toContain(`The next connection to ${key.host}:${key.port} will ask you to verify its fingerprint again.`);
    app.hold("remove_trusted_host_key");
    await confirm.getByRole("button", { name: "Remove", exact: true }).click();
    await expect.poll(() => app.sentOf("remove_trusted_host_key").length).toBe(1);
    expect(app.sentOf("remove_trusted_host_key")[0]).toEqual(key);
    await confirm.waitFor({ state: "hidden" });
    expect(await page.getByText(key.fingerprint).isVisible()).toBe(true);
    app.release("remove_trusted_host_key");
    await expect.poll(() => toastTexts(page)).toContain(`Host key removed${key.host}:${key.port}`);
    await expect.poll(() => page.getByTestId("no-host-keys").textContent()).toContain("~/.ssh/known_hosts");
    expect(await app.harness.call("list_trusted_host_keys")).toEqual([]);
  });
});
