// Screenshots of every wizard step and its dialogs, light and dark, in build/artifacts/ui/ for
// people to look at; nothing compares them.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { appSuite } from "./support/app";
import {
  choose,
  chooseSource,
  confirmReplacement,
  continueWhenEnabled,
  databaseOnBothServers,
  destinationSummary,
  firstServer,
  progressTitle,
  saveProfiles,
  SqlSession,
} from "./support/clone";
import { buildDir } from "./support/harness";
import { layoutShown } from "./support/page";

const suite = appSuite();
const dir = join(buildDir(), "artifacts", "ui");
const shop = databaseOnBothServers("shots");

async function shoot(page: Page, name: string) {
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`), fullPage: true, animations: "disabled" });
}

describe("wizard screenshots", () => {
  for (const scheme of ["light", "dark"] as const) {
    it(`every wizard step and its dialogs, ${scheme}`, { timeout: 300_000 }, async () => {
      const app = await suite.open({ colorScheme: scheme, reducedMotion: "reduce", before: saveProfiles });
      const { page } = app;
      await layoutShown(app);
      await page.keyboard.press("Control+3");
      await chooseSource(page, shop, () => shoot(page, `wizard-source-${scheme}`));
      await choose(page, "Destination connection", /^Destination/);
      await destinationSummary(page).waitFor();
      await shoot(page, `wizard-destination-${scheme}`);
      await continueWhenEnabled(page);
      await page.getByTestId("validation-summary").waitFor();
      await shoot(page, `wizard-validate-${scheme}`);
      await continueWhenEnabled(page);
      await page.getByLabel(`Type ${shop} to confirm`).waitFor();
      await shoot(page, `wizard-confirm-${scheme}`);

      const lock = new SqlSession(firstServer);
      try {
        await lock.run(`LOCK TABLES \`${shop}\`.t WRITE`);
        await confirmReplacement(page, shop, () => shoot(page, `dialog-wizard-start-${scheme}`));
        await expect.poll(() => progressTitle(page).textContent(), { timeout: 60_000 }).toBe("Exporting");
        await shoot(page, `wizard-clone-running-${scheme}`);
        await page.getByRole("button", { name: "Cancel", exact: true }).click();
        const dialog = page.getByRole("alertdialog", { name: "Cancel this clone?" });
        await dialog.waitFor();
        await shoot(page, `dialog-cancel-clone-${scheme}`);
        await dialog.getByRole("button", { name: "Cancel clone" }).click();
        await expect.poll(() => progressTitle(page).textContent(), { timeout: 60_000 }).toBe("Clone cancelled");
        await dialog.waitFor({ state: "hidden" });
        await shoot(page, `wizard-clone-cancelled-${scheme}`);
      } finally {
        await lock.close();
      }
    });
  }
});
