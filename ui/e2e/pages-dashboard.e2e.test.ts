import { describe, expect, it } from "vitest";
import { appSuite } from "./support/app";
import { layoutShown } from "./support/page";

const suite = appSuite();

describe("dashboard page", () => {
  it("with no history shows 0, —, —, — and the empty state", async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(page);
    await expect.poll(() => page.getByText("No clones yet").isVisible()).toBe(true);
    const values = await page.getByTestId("dashboard-figures").locator("dd").allTextContents();
    expect(values).toEqual(["0", "—", "—", "—"]);
    expect(app.callsOf("list_history")[0].args).toEqual({ filter: { limit: 500 } });
  });

  it("a failed list_history shows the empty state, not an error", async () => {
    // The local store cannot be made to fail on demand from outside the harness.
    const app = await suite.open({ before: (a) => a.fail("list_history", { code: "storage", message: "disk I/O error" }) });
    const { page } = app;
    await layoutShown(page);
    await expect.poll(() => page.getByText("No clones yet").isVisible()).toBe(true);
    expect(await page.getByText("disk I/O error").count()).toBe(0);
  });
});
