import { describe, expect, it } from "vitest";
import { appSuite, type App } from "./support/app";
import { layoutShown, toastTexts } from "./support/page";

const suite = appSuite();
const MARKUP = "<img src=x onerror=__pwned=1>";

async function untouched(app: App) {
  expect(await app.page.locator("img[src=x]").count()).toBe(0);
  expect(await app.page.evaluate(() => (window as unknown as { __pwned?: unknown }).__pwned)).toBeUndefined();
}

describe("server and user text stays text", () => {
  it("as database name, error summary and log line of a clone", async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(app);
    await app.report({
      operationId: "xss",
      insert: { sourceDatabase: MARKUP, destinationDatabase: MARKUP },
      steps: [
        { enterStage: "exporting", title: "Exporting" },
        { log: "error", message: MARKUP },
        { progress: "exporting", message: MARKUP },
        { finish: "failed", errorSummary: MARKUP },
      ],
    });
    await expect.poll(() => toastTexts(page)).toEqual([`Clone failed${MARKUP}Details`]);
    await app.report({
      operationId: "xss-done",
      insert: { sourceDatabase: MARKUP, destinationDatabase: "copy" },
      steps: [{ finish: "completed" }],
    });
    await expect.poll(() => toastTexts(page)).toContain(`Clone completed${MARKUP} → copy`);
    await untouched(app);
  });

  it("as the start error's message", async () => {
    // A start error with markup cannot be provoked from outside the back end.
    const app = await suite.open({ before: (a) => a.fail("get_settings", { code: "storage", message: MARKUP }) });
    const { page } = app;
    await expect.poll(() => page.getByRole("alert").textContent()).toContain(MARKUP);
    await untouched(app);
  });
});
