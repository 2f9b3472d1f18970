// The log as its reader sees it: the progress view's activity panel scrolls inside its box and
// follows the bottom only for a reader near it; warning and error lines stay readable in both
// themes, in the dark activity panel and in the history's log box.
import { describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { appSuite } from "./support/app";
import { confirmReplacement, databaseOnBothServers, firstServer, saveProfiles, SqlSession, validatePlan } from "./support/clone";
import {
  cancelRunningClone,
  cloneHeldInExport,
  distanceFromBottom,
  lastLineShown,
  lineDeliveryBound,
  reportLines,
  scrollLogBy,
  textContrast,
} from "./support/log";
import { layoutShown } from "./support/page";

const suite = appSuite();
const orders = databaseOnBothServers("orders");

const activity = (page: Page) => page.getByTestId("activity");
const logView = (page: Page) => activity(page).getByTestId("log-view");
const lineCount = (page: Page) => logView(page).locator(":scope > div").count();

// The panel's own bottom brought into the window, as a reader scrolls the page to it.
async function panelInView(page: Page) {
  await activity(page).evaluate((e) => e.scrollIntoView({ block: "end" }));
}

// The contrast of the message of the first line in the log view whose text matches.
async function lineContrast(scope: Locator, message: RegExp) {
  return textContrast(scope.locator(":scope > div", { hasText: message }).first().locator("span").last());
}

describe("activity panel of the progress view", () => {
  it("scrolls a long log inside its box and follows the bottom only within 80 px of it", { timeout: 600_000 }, async () => {
    const app = await suite.open({ before: saveProfiles });
    const { page } = app;
    await layoutShown(app);
    const lock = new SqlSession(firstServer);
    try {
      const id = await cloneHeldInExport(app, orders, "t", lock);
      await activity(page).getByRole("button").first().click();
      const before = await lineCount(page);
      await reportLines(app, id, 60);
      await expect.poll(() => lineCount(page), { timeout: lineDeliveryBound }).toBe(before + 60);
      await panelInView(page);
      // A reader at the bottom stays there as lines arrive.
      await expect.poll(() => lastLineShown(logView(page))).toBe(true);
      expect(await logView(page).evaluate((e) => e.scrollHeight > e.clientHeight)).toBe(true);
      for (const message of [/a warn about batch 7/, /an error about batch 11/, /copied a batch/]) {
        expect(await lineContrast(logView(page), message), `${message}`).toBeGreaterThanOrEqual(4.5);
      }

      // Scrolled up to read: new lines do not pull the reader down.
      await scrollLogBy(logView(page), -200);
      const away = await distanceFromBottom(logView(page));
      expect(away).toBeGreaterThan(80);
      await reportLines(app, id, 3, 61);
      await expect.poll(() => lineCount(page), { timeout: lineDeliveryBound }).toBe(before + 63);
      expect(await lastLineShown(logView(page))).toBe(false);
      expect(await distanceFromBottom(logView(page))).toBeGreaterThan(away);

      // Within 80 px of the bottom: followed again.
      await scrollLogBy(logView(page), (await distanceFromBottom(logView(page))) - 40);
      await reportLines(app, id, 3, 64);
      await expect.poll(() => lineCount(page), { timeout: lineDeliveryBound }).toBe(before + 66);
      await expect.poll(() => lastLineShown(logView(page))).toBe(true);

      await cancelRunningClone(page);
    } finally {
      await lock.close();
    }
    // Ended other than completed, the panel opens on its last line: the cancellation.
    expect(await activity(page).getByRole("button").first().getAttribute("aria-expanded")).toBe("true");
    await panelInView(page);
    await expect.poll(() => lastLineShown(logView(page))).toBe(true);
    expect(await logView(page).locator(":scope > div").last().textContent()).not.toMatch(/^line \d+/);
  });
});

describe("a line that both a read of the log and its event carry", () => {
  const messages = (page: Page) => logView(page).locator(":scope > div > span:last-child").allTextContents();

  it("shows once, and two equal lines stay two", { timeout: 300_000 }, async () => {
    const app = await suite.open({ before: saveProfiles });
    const { page } = app;
    await layoutShown(app);
    const lock = new SqlSession(firstServer);
    try {
      await page.keyboard.press("Control+3");
      await validatePlan(page, orders);
      await lock.run(`LOCK TABLES \`${orders}\`.t WRITE`);
      // From the start on the page reads the log before the events of its lines arrive.
      app.holdEvents();
      app.hold("get_operation");
      await confirmReplacement(page, orders);
      await expect.poll(() => app.callsOf("start_clone").length).toBe(1);
      const started = app.callsOf("start_clone")[0].answer;
      if (!started.ok) throw new Error("start_clone did not answer with an id");
      const id = started.value as string;
      await app.harness.waitForRecords(
        (records) =>
          records.some((r) => r.event === "clone://progress" && (r.payload as { stage: string }).stage === "exporting"),
        60_000,
      );
      await app.report({
        operationId: id,
        steps: [
          { log: "info", message: "the same line" },
          { log: "info", message: "the same line" },
        ],
      });
      app.release("get_operation");
      // The view reads the record again once a read shows it a further stage: every read it sent
      // has its answer.
      await expect
        .poll(() => app.callsOf("get_operation").length >= 2 && app.callsOf("get_operation").length === app.sentOf("get_operation").length)
        .toBe(true);
      await activity(page).getByRole("button").first().click();
      await expect.poll(() => messages(page)).toContain("the same line");

      await app.releaseEvents();
      const stored = async () =>
        (await app.harness.call<{ logs: Array<{ message: string }> }>("get_operation", { operationId: id })).logs.map(
          (line) => line.message,
        );
      // Whatever the back end logs meanwhile, the page shows its stored log line for line.
      const sameAsStored = async () => {
        const [shown, log] = [await messages(page), await stored()];
        return JSON.stringify(shown) === JSON.stringify(log) ? "same" : `shown ${JSON.stringify(shown)}, stored ${JSON.stringify(log)}`;
      };
      await expect.poll(sameAsStored).toBe("same");
      expect((await messages(page)).filter((m) => m === "the same line")).toHaveLength(2);

      // A line written after the read comes by its event alone.
      await app.report({ operationId: id, steps: [{ log: "info", message: "after the read" }] });
      await expect.poll(async () => (await messages(page)).at(-1)).toBe("after the read");
      expect(await sameAsStored()).toBe("same");
      await cancelRunningClone(page);
    } finally {
      await lock.close();
    }
  });
});

describe("warning and error lines", () => {
  for (const scheme of ["light", "dark"] as const) {
    it(`have at least 4.5:1 contrast in the history's log, ${scheme}`, async () => {
      const app = await suite.open({ colorScheme: scheme, before: saveProfiles });
      const { page } = app;
      await layoutShown(app);
      await app.report({
        operationId: "contrast",
        insert: { sourceDatabase: "shop", destinationDatabase: "shop_copy" },
        steps: [
          { enterStage: "exporting", title: "Exporting" },
          { log: "info", message: "an info line" },
          { log: "warn", message: "a warning line" },
          { log: "error", message: "an error line" },
          { finish: "failed", errorSummary: "The export failed" },
        ],
      });
      await page.keyboard.press("Control+4");
      await page.locator("tbody tr").first().click();
      const dialog = page.getByRole("dialog");
      await dialog.getByRole("tab", { name: /^Logs/ }).click();
      const history = dialog.getByTestId("log-view");
      await history.getByText("an error line").waitFor();
      for (const message of [/a warning line/, /an error line/, /an info line/]) {
        expect(await lineContrast(history, message), `${message}`).toBeGreaterThanOrEqual(4.5);
      }
    });
  }
});
