import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "vitest";
import type { Page } from "playwright-core";
import { appSuite } from "./support/app";
import { firstServer, saveProfiles, sql, uniqueName } from "./support/clone";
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

  for (const scheme of ["light", "dark"] as const) {
    it(`the connections and history dialogs, ${scheme}`, async () => {
      const shop = uniqueName("shop");
      sql(firstServer, `CREATE DATABASE ${shop}; CREATE TABLE ${shop}.orders (id INT PRIMARY KEY)`);
      try {
        await connectionAndHistoryDialogs(scheme);
      } finally {
        sql(firstServer, `DROP DATABASE IF EXISTS ${shop}`);
      }
    });
  }

  async function connectionAndHistoryDialogs(scheme: "light" | "dark") {
    const app = await suite.open({ colorScheme: scheme, before: saveProfiles });
    const { page } = app;
    await layoutShown(app);
    await app.report({
      operationId: "shot",
      insert: { sourceDatabase: "shop", destinationDatabase: "shop_copy" },
      steps: [
        { enterStage: "exporting", title: "Exporting" },
        { log: "info", message: "Exported 12 tables" },
        { log: "warn", message: "Scheduled events were disabled" },
        {
          finish: "failed",
          errorSummary: "The destination changed after validation",
          exportSizeBytes: 5 * 1024 * 1024,
          tableCount: 12,
          rowsImported: 34567,
          partialImport: true,
        },
      ],
    });
    await page.keyboard.press("Control+2");
    const actions = async (name: string, action: string) => {
      await page.getByRole("button", { name: `Actions for ${name}`, exact: true }).click();
      await page.getByRole("menuitem", { name: action }).click();
    };
    const close = async () => {
      await page.keyboard.press("Escape");
      await page.getByRole("dialog").waitFor({ state: "hidden" });
    };
    await actions("Source", "Browse databases");
    await page.getByRole("dialog").locator("tbody tr").first().waitFor();
    await shoot(page, `dialog-database-browser-${scheme}`);
    await close();
    await actions("Destination", "Verify local identity");
    await page.getByRole("dialog").getByText("Verifying…").waitFor({ state: "hidden" });
    await shoot(page, `dialog-locality-check-${scheme}`);
    await close();
    await actions("Source", "Edit");
    await page.getByRole("combobox", { name: "Connection type", exact: true }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("option", { name: "SSH Tunnel", exact: true }).click();
    await page.getByRole("tab", { name: "SSH tunnel" }).click();
    await shoot(page, `dialog-profile-editor-ssh-${scheme}`);
    await page.getByRole("tab", { name: "Security" }).click();
    await shoot(page, `dialog-profile-editor-security-${scheme}`);
    // The type was changed for the pictures: closing asks before it drops that.
    await page.keyboard.press("Escape");
    const discard = page.getByRole("alertdialog", { name: "Discard unsaved changes?" });
    await discard.waitFor();
    await shoot(page, `dialog-discard-changes-${scheme}`);
    await discard.getByRole("button", { name: "Discard changes" }).click();
    await page.getByRole("dialog").waitFor({ state: "hidden" });
    await actions("Source", "Delete");
    await page.getByRole("alertdialog").waitFor();
    await shoot(page, `dialog-delete-connection-${scheme}`);
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("alertdialog").waitFor({ state: "hidden" });

    await page.keyboard.press("Control+4");
    await page.locator("tbody tr").first().click();
    const detail = page.getByRole("dialog");
    await detail.getByText("The destination changed after validation").first().waitFor();
    await shoot(page, `dialog-operation-detail-${scheme}`);
    await detail.getByRole("tab", { name: /^Logs/ }).click();
    await shoot(page, `dialog-operation-logs-${scheme}`);
    await detail.getByRole("tab", { name: "Summary" }).click();
    await detail.getByRole("button", { name: "Delete entry" }).click();
    await page.getByRole("alertdialog").waitFor();
    await shoot(page, `dialog-delete-history-entry-${scheme}`);
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("alertdialog").waitFor({ state: "hidden" });
    await close();
    await page.getByRole("button", { name: "Clear history" }).click();
    await page.getByRole("alertdialog").waitFor();
    await shoot(page, `dialog-clear-history-${scheme}`);
  }
});
