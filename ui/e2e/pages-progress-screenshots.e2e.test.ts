// Screenshots of the progress view with a long activity log, running and after its end, light
// and dark, in build/artifacts/ui/ for people to look at; nothing compares them.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { appSuite } from "./support/app";
import { databaseOnBothServers, firstServer, saveProfiles, SqlSession } from "./support/clone";
import { buildDir } from "./support/harness";
import { cancelRunningClone, cloneHeldInExport, lastLineShown, lineDeliveryBound, reportLines } from "./support/log";
import { layoutShown } from "./support/page";

const suite = appSuite();
const dir = join(buildDir(), "artifacts", "ui");
const shop = databaseOnBothServers("logshots");

// The activity panel brought into the window, its log at its last line.
async function shoot(page: Page, name: string) {
  const activity = page.getByTestId("activity");
  await activity.evaluate((e) => e.scrollIntoView({ block: "end" }));
  await expect.poll(() => lastLineShown(activity.getByTestId("log-view"))).toBe(true);
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`), animations: "disabled" });
}

describe("progress view screenshots", () => {
  for (const scheme of ["light", "dark"] as const) {
    it(`the progress view with a long log, ${scheme}`, { timeout: 600_000 }, async () => {
      const app = await suite.open({ colorScheme: scheme, reducedMotion: "reduce", before: saveProfiles });
      const { page } = app;
      await layoutShown(app);
      const lock = new SqlSession(firstServer);
      try {
        const id = await cloneHeldInExport(app, shop, "t", lock);
        await page.getByTestId("activity").getByRole("button").first().click();
        const lines = page.getByTestId("log-view").locator(":scope > div");
        const before = await lines.count();
        await reportLines(app, id, 50);
        await expect.poll(() => lines.count(), { timeout: lineDeliveryBound }).toBe(before + 50);
        await shoot(page, `progress-long-log-running-${scheme}`);
        await cancelRunningClone(page);
      } finally {
        await lock.close();
      }
      await shoot(page, `progress-long-log-cancelled-${scheme}`);
    });
  }
});
