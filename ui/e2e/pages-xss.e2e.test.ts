// Server and user text on the connections, history, dashboard and settings pages: the markup
// must show as literal text wherever it appears, and never become an element.
import { describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { appSuite, type App } from "./support/app";
import { firstServer, sql } from "./support/clone";
import { serviceEnv } from "./support/harness";
import { layoutShown, toastTexts } from "./support/page";
import { profileInput } from "./support/profiles";

const suite = appSuite();
const env = serviceEnv();
const MARKUP = "<img src=x onerror=__pwned=1>";

async function untouched(app: App) {
  expect(await app.page.locator("img[src=x]").count()).toBe(0);
  expect(await app.page.evaluate(() => (window as unknown as { __pwned?: unknown }).__pwned)).toBeUndefined();
}

async function shows(place: Locator, what: string, text = MARKUP) {
  await expect.poll(() => place.textContent(), { message: what }).toContain(text);
}

async function rowAction(page: Page, name: string, action: string) {
  await page.getByRole("button", { name: `Actions for ${name}`, exact: true }).click();
  await page.getByRole("menuitem", { name: action }).click();
}

const markedProfile = (name: string, user: string, password: string) =>
  profileInput({ name, description: MARKUP, mysqlUsername: user, mysqlPassword: { action: "set", value: password } });

describe("server and user text stays text on the pages", () => {
  it("on the connections page, its dialogs and toasts", async () => {
    sql(firstServer, `CREATE DATABASE IF NOT EXISTS \`${MARKUP}\``);
    try {
      const app = await suite.open({
        before: async (a) => {
          await a.harness.call("save_profile", { id: null, input: markedProfile(MARKUP, env.MARIADB_USER, env.MARIADB_PASSWORD) });
          // The server's access-denied message quotes the user name.
          await a.harness.call("save_profile", { id: null, input: markedProfile("Denied", MARKUP, "wrong") });
        },
      });
      const { page } = app;
      await layoutShown(app);
      await page.keyboard.press("Control+2");
      const row = page.locator("tbody tr", { hasText: "Denied" });
      await shows(row.locator("td").nth(0), "description in the table");
      await shows(row.locator("td").nth(3), "user name in the table");

      await rowAction(page, MARKUP, "Browse databases");
      const browser = page.getByRole("dialog", { name: `Databases on ${MARKUP}` });
      await shows(browser.locator("tbody"), "database in the browser");
      await page.keyboard.press("Escape");
      await browser.waitFor({ state: "hidden" });

      await rowAction(page, MARKUP, "Verify local identity");
      const locality = page.getByRole("dialog", { name: `Local identity check — ${MARKUP}` });
      await locality.getByText(/Verifying…/).waitFor({ state: "hidden" });
      await page.keyboard.press("Escape");
      await locality.waitFor({ state: "hidden" });

      await rowAction(page, MARKUP, "Test MySQL connection");
      await expect.poll(() => toastTexts(page).then((t) => t.some((x) => x.startsWith(`${MARKUP}: connected`)))).toBe(true);

      await rowAction(page, "Denied", "Test MySQL connection");
      await expect
        .poll(() => toastTexts(page).then((t) => t.some((x) => x.startsWith("Denied: connection failed") && x.includes(MARKUP))))
        .toBe(true);
      await row.dblclick();
      const editor = page.getByRole("dialog", { name: "Edit Denied" });
      await editor.getByRole("button", { name: "Test MySQL" }).click();
      await shows(editor.getByRole("alert"), "the editor's test error");

      await page.keyboard.press("Escape");
      await editor.waitFor({ state: "hidden" });
      await rowAction(page, MARKUP, "Delete");
      await shows(page.getByRole("alertdialog"), "the delete confirmation", `Delete “${MARKUP}”?`);
      await page.getByRole("button", { name: "Cancel" }).click();
      await untouched(app);
    } finally {
      sql(firstServer, `DROP DATABASE IF EXISTS \`${MARKUP}\``);
    }
  });

  it("in the history table, the detail, its log and toasts, and the dashboard", async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(app);
    await app.report({
      operationId: "markup",
      insert: {
        sourceDatabase: MARKUP,
        destinationDatabase: MARKUP,
        sourceProfileName: MARKUP,
        destinationProfileName: MARKUP,
      },
      steps: [
        { enterStage: "importing", title: "Importing" },
        { log: "error", message: MARKUP },
        { finish: "failed", errorSummary: MARKUP, errorDetails: MARKUP, backupPath: `/nonexistent/${MARKUP}` },
      ],
    });
    const recent = page.getByRole("button", { name: /^Failed/ });
    await shows(recent, "the dashboard's recent clone", `${MARKUP} (${MARKUP}) → ${MARKUP} (${MARKUP})`);

    await recent.click();
    const detail = page.getByRole("dialog");
    await shows(detail.getByRole("heading"), "the detail's title", `${MARKUP}→${MARKUP}`);
    await shows(detail.getByRole("alert"), "the error summary");
    await shows(detail, "source and profile", `${MARKUP} · ${MARKUP}`);
    await detail.getByRole("button", { name: "Reveal" }).click();
    await expect.poll(() => toastTexts(page).then((t) => t.some((x) => x.includes(`/nonexistent/${MARKUP}`)))).toBe(true);
    await detail.getByRole("tab", { name: /^Logs/ }).click();
    await shows(detail.getByTestId("log-view"), "the stored log line");
    await page.keyboard.press("Escape");
    await detail.waitFor({ state: "hidden" });
    await shows(page.locator("tbody tr").first(), "the history table", `${MARKUP}${MARKUP}`);
    await untouched(app);
  });

  it("in the settings' save error", async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(app);
    await page.keyboard.press("Control+Comma");
    const path = `/nonexistent/${MARKUP}/mysqldump`;
    await page.getByLabel("mysqldump path").fill(path);
    await page.getByRole("button", { name: "Save changes" }).click();
    const alert = page.getByRole("alert").filter({ hasText: "Settings were not saved" });
    await shows(alert, "the refused save", `${path} does not exist`);
    await shows(page.locator("#mysqldump-path-error"), "the refused field", `${path} does not exist`);
    await untouched(app);
  });
});
