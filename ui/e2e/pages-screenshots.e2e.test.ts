import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "vitest";
import type { Page } from "playwright-core";
import { appSuite } from "./support/app";
import { buildDir } from "./support/harness";
import { layoutShown } from "./support/page";

const suite = appSuite();
const dir = join(buildDir(), "artifacts", "ui");

async function shoot(page: Page, name: string) {
  mkdirSync(dir, { recursive: true });
  // Entrance animations end within 200 ms.
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(dir, `${name}.png`), fullPage: true });
}

describe("page screenshots", () => {
  for (const scheme of ["light", "dark"] as const) {
    it(`every page and its dialogs, ${scheme}`, async () => {
      const app = await suite.open({ colorScheme: scheme });
      const { page } = app;
      await layoutShown(page);
      await page.getByText("No clones yet").waitFor();
      await shoot(page, `page-dashboard-${scheme}`);
      await page.keyboard.press("Control+2");
      await page.getByText("No connections yet").waitFor();
      await shoot(page, `page-connections-${scheme}`);
      await page.getByRole("button", { name: "New connection" }).first().click();
      await page.getByRole("button", { name: "Create connection" }).click();
      await shoot(page, `dialog-profile-editor-${scheme}`);
      await page.keyboard.press("Escape");
      await page.keyboard.press("Control+3");
      await page.getByText("Add connections first").waitFor();
      await shoot(page, `page-clone-empty-${scheme}`);
      await page.keyboard.press("Control+4");
      await page.getByRole("heading", { name: "Clone History" }).waitFor();
      await shoot(page, `page-history-${scheme}`);
      await page.keyboard.press("Control+Comma");
      await page.getByRole("button", { name: "Save changes" }).waitFor();
      await shoot(page, `page-settings-${scheme}`);
    });
  }
});
