import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { appSuite, type App } from "./support/app";
import { layoutShown, toastTexts } from "./support/page";

const suite = appSuite();

function finished(id: string, status: string, row: Record<string, unknown> = {}) {
  return {
    operationId: id,
    insert: { sourceDatabase: `src_${id}`, destinationDatabase: `dst_${id}` },
    steps: [{ enterStage: "exporting", title: "Exporting" }, { finish: status, ...row }],
  };
}

async function openHistory(app: App) {
  await layoutShown(app);
  await app.page.keyboard.press("Control+4");
  await app.page.getByRole("heading", { name: "Clone History" }).waitFor();
}

const rows = (page: Page) => page.locator("tbody tr");
const historyLoads = (app: App) =>
  app.sentOf("list_history").filter((args) => (args as { filter: { limit: number } }).filter.limit === 1000);

// Every call the page sent before this point has reached the test's bridge once it returns.
async function bridgeSettled(page: Page) {
  await page.evaluate(() => window.__TARNWELL_IPC__!.invoke("get_settings"));
}

// Open, not merely still fading out.
async function isOpen(dialog: Locator): Promise<boolean> {
  return (await dialog.getAttribute("data-state")) === "open";
}

async function chooseStatus(page: Page, label: string) {
  await page.getByLabel("Filter by status").click();
  await page.getByRole("option", { name: label, exact: true }).click();
}

describe("history list", () => {
  it("loads at once for a status change and once per pause in typing", async () => {
    const app = await suite.open({ before: (a) => a.page.clock.install() });
    const { page } = app;
    await layoutShown(app);
    await app.report(finished("alpha", "completed"));
    await app.report(finished("beta", "failed"));
    await openHistory(app);
    await expect.poll(() => rows(page).count()).toBe(2);

    const now = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(now + 1000);
    let before = historyLoads(app).length;
    await chooseStatus(page, "Failed");
    await page.clock.runFor(1);
    await expect.poll(() => historyLoads(app).length).toBe(before + 1);
    expect(historyLoads(app)[before]).toEqual({ filter: { status: "failed", search: null, limit: 1000 } });
    await expect.poll(() => rows(page).allTextContents()).toEqual([expect.stringContaining("src_beta")]);

    await chooseStatus(page, "All statuses");
    await page.clock.runFor(1);
    await expect.poll(() => rows(page).count()).toBe(2);

    // Three keys 150 ms apart: one load, 200 ms after the last.
    before = historyLoads(app).length;
    const search = page.getByLabel("Search history");
    await search.press("a");
    await page.clock.runFor(150);
    await search.press("l");
    await page.clock.runFor(150);
    await search.press("p");
    await page.clock.runFor(199);
    await bridgeSettled(page);
    expect(historyLoads(app)).toHaveLength(before);
    await page.clock.runFor(1);
    await expect.poll(() => historyLoads(app).length).toBe(before + 1);
    await bridgeSettled(page);
    expect(historyLoads(app).slice(before)).toEqual([
      { filter: { status: null, search: "alp", limit: 1000 } },
    ]);
    await expect.poll(() => rows(page).allTextContents()).toEqual([expect.stringContaining("src_alpha")]);

    // Nothing matches with the filter "all": not the empty history's text.
    await search.fill("nothing-like-this");
    await page.clock.runFor(200);
    await expect.poll(() => page.getByText("No matching operations").isVisible()).toBe(true);
    expect(await page.getByText("No clones yet").count()).toBe(0);
  });

  it("confirming closes at once; the list is cleared only once clear_history answered, with the singular count", async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(app);
    await app.report(finished("only", "completed"));
    await openHistory(app);
    await expect.poll(() => rows(page).count()).toBe(1);
    app.hold("clear_history");
    await page.getByRole("button", { name: "Clear history" }).click();
    const dialog = page.getByRole("alertdialog", { name: "Clear clone history?" });
    await dialog.getByRole("button", { name: "Clear history" }).click();
    await expect.poll(() => app.sentOf("clear_history").length).toBe(1);
    await dialog.waitFor({ state: "hidden" });
    expect(await rows(page).count()).toBe(1);
    app.release("clear_history");
    await expect.poll(() => toastTexts(page)).toContain("Removed 1 history entry");
    await expect.poll(() => page.getByText("No clones yet").isVisible()).toBe(true);
    expect(await page.getByRole("button", { name: "Clear history" }).isDisabled()).toBe(true);
  });
});

describe("operation detail", () => {
  it("follows a running operation's log lines and offers Delete only once it finished", async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(app);
    await app.report({
      operationId: "running",
      insert: { sourceDatabase: "crm", destinationDatabase: "crm_copy" },
      steps: [
        { enterStage: "exporting", title: "Exporting" },
        { log: "info", message: "first stored line" },
      ],
    });
    await openHistory(app);
    await rows(page).first().click();
    const dialog = page.getByRole("dialog");
    await expect.poll(() => dialog.getByRole("tab", { name: /^Logs/ }).textContent()).toMatch(/^Logs \(\d+\)$/);
    await app.report({ operationId: "running", steps: [{ log: "warn", message: "a line while the detail is open" }] });
    await dialog.getByRole("tab", { name: /^Logs/ }).click();
    await expect.poll(() => dialog.getByTestId("log-view").textContent()).toContain("a line while the detail is open");
    expect(await dialog.getByTestId("log-view").textContent()).toContain("first stored line");
    await dialog.getByRole("tab", { name: "Summary" }).click();
    expect(await dialog.getByRole("button", { name: "Delete entry" }).count()).toBe(0);

    await app.report({ operationId: "running", steps: [{ finish: "completed" }] });
    await expect.poll(() => dialog.getByRole("button", { name: "Delete entry" }).count()).toBe(1);
    expect(await dialog.textContent()).toContain("Completed");
  });

  it("confirming a delete closes the confirmation at once, and the detail and the row once delete_operation answered", async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(app);
    await app.report(finished("gone", "failed", { errorSummary: "Export failed" }));
    await app.report(finished("kept", "completed"));
    await openHistory(app);
    await page.locator("tbody tr", { hasText: "src_gone" }).click();
    // The confirmation on top hides the detail from the accessibility tree.
    const detail = page.getByRole("dialog", { includeHidden: true });
    await detail.getByRole("button", { name: "Delete entry" }).click();
    const confirm = page.getByRole("alertdialog");
    app.hold("delete_operation");
    await confirm.getByRole("button", { name: "Delete", exact: true }).click();
    await expect.poll(() => app.sentOf("delete_operation").length).toBe(1);
    await confirm.waitFor({ state: "hidden" });
    expect(await isOpen(detail)).toBe(true);
    expect(await rows(page).count()).toBe(2);
    app.release("delete_operation");
    await detail.waitFor({ state: "hidden" });
    await expect.poll(() => rows(page).allTextContents()).toEqual([expect.stringContaining("src_kept")]);
  });

  it("a refused delete is an error toast; the detail and the row stay", async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(app);
    await app.report(finished("twice", "completed"));
    await openHistory(app);
    await rows(page).first().click();
    const detail = page.getByRole("dialog", { includeHidden: true });
    await detail.getByRole("button", { name: "Delete entry" }).click();
    // The engine counts it as running, so the back end refuses the delete.
    await app.harness.call("harness_fake_running", { id: "twice" });
    const confirm = page.getByRole("alertdialog");
    await confirm.getByRole("button", { name: "Delete", exact: true }).click();
    await expect.poll(() => app.callsOf("delete_operation").length).toBe(1);
    expect(app.callsOf("delete_operation")[0].answer.ok).toBe(false);
    await expect.poll(() => toastTexts(page)).toContain("A running operation cannot be deleted");
    await confirm.waitFor({ state: "hidden" });
    expect(await isOpen(detail)).toBe(true);
    expect(await rows(page).count()).toBe(1);
    // Let the engine's entry go, so the harness quits without waiting for it.
    await app.harness.call("cancel_clone", { operationId: "twice" });
  });

  it("shows the row fields and reveals the backup; a missing export is an error toast", async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(app);
    const backup = join(app.harness.home, "crm-backup.sql.gz");
    writeFileSync(backup, "backup");
    const checksum = "ab".repeat(32);
    await app.report(
      finished("done", "completed", {
        exportSizeBytes: 5 * 1024 * 1024,
        checksum,
        tableCount: 12,
        rowsImported: 34567,
        partialImport: true,
        backupPath: backup,
        exportPath: join(app.harness.home, "missing-export.sql"),
      }),
    );
    await openHistory(app);
    await expect.poll(() => rows(page).first().textContent()).toContain("partial data possible");
    const cells = await rows(page).first().locator("td").allTextContents();
    expect(cells.slice(-3)).toEqual(["5.0 MB", "12", "34,567"]);
    await rows(page).first().click();
    const detail = page.getByRole("dialog");
    await expect.poll(() => detail.textContent()).toContain(checksum);
    expect(await detail.textContent()).toContain("The destination may contain partially imported data.");

    await detail.getByRole("button", { name: "Reveal" }).first().click();
    await app.harness.waitForRecords(() => app.shellRecords("reveal_path").length === 1);
    expect(app.shellRecords("reveal_path")[0].path).toBe(backup);
    await detail.getByRole("button", { name: "Reveal" }).nth(1).click();
    await expect
      .poll(() => toastTexts(page))
      .toContainEqual(expect.stringContaining("missing-export.sql no longer exists"));
    expect(app.shellRecords("reveal_path")).toHaveLength(1);
  });
});
