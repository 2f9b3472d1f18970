import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { appSuite, type App } from "./support/app";
import { saveProfiles, tabTo } from "./support/clone";
import { serviceEnv } from "./support/harness";
import { arrowDownTo, layoutShown } from "./support/page";
import { profileInput, testSsh, trustTestServer } from "./support/profiles";

const suite = appSuite();
const env = serviceEnv();

const focused = (target: Locator) => target.evaluate((element) => element === document.activeElement);
const pageFocused = (page: Page) => page.evaluate(() => document.activeElement?.hasAttribute("data-page") ?? false);

// With a menu's button focused: opens the menu with Enter and takes the item with the arrows and Enter.
async function menuByKeys(page: Page, item: string) {
  await page.keyboard.press("Enter");
  const menu = page.getByRole("menu");
  await menu.waitFor();
  await arrowDownTo(menu, menu.getByRole("menuitem"), (text) => text.trim() === item, item);
  await page.keyboard.press("Enter");
}

// Escape closes the dialog and the focus is back on its opener.
async function escapeBackTo(dialog: Locator, opener: Locator, what: string) {
  await dialog.waitFor();
  await dialog.page().keyboard.press("Escape");
  await dialog.waitFor({ state: "hidden" });
  await expect.poll(() => focused(opener), { message: what }).toBe(true);
}

async function saveTunnelProfile(app: App) {
  await app.harness.call("save_profile", {
    id: null,
    input: profileInput({
      name: "Tunnel",
      connectionType: "ssh_tunnel",
      mysqlHost: "127.0.0.1",
      mysqlPort: Number(env.MARIADB_TLS_PORT),
      ssh: testSsh("password"),
      sshPassword: { action: "set", value: env.SSH_PASSWORD },
    }),
  });
}

// A known_hosts entry for the test server with a key it does not hold.
async function recordOtherKey(app: App) {
  const type = Buffer.from("ssh-ed25519");
  const blob = Buffer.concat([Buffer.from([0, 0, 0, type.length]), type, Buffer.from([0, 0, 0, 32]), Buffer.alloc(32, 7)]);
  mkdirSync(join(app.harness.home, ".ssh"), { recursive: true, mode: 0o700 });
  writeFileSync(join(app.harness.home, ".ssh", "known_hosts"), `[${env.SSH_HOST}]:${env.SSH_PORT} ssh-ed25519 ${blob.toString("base64")}\n`);
}

function finished(id: string) {
  return {
    operationId: id,
    insert: { sourceDatabase: `src_${id}`, destinationDatabase: `dst_${id}` },
    steps: [{ enterStage: "exporting", title: "Exporting" }, { finish: "completed" }],
  };
}

describe("the focus after a dialog, by keyboard", () => {
  it("connections: every dialog gives it back to its opener, and a deleted row's to the page", { timeout: 180_000 }, async () => {
    const app = await suite.open({ before: saveProfiles });
    const { page } = app;
    await layoutShown(app);
    await page.keyboard.press("Control+2");

    const newButton = page.getByRole("button", { name: "New connection" });
    await tabTo(page, newButton);
    await page.keyboard.press("Enter");
    await escapeBackTo(page.getByRole("dialog", { name: "New connection" }), newButton, "profile editor");

    const actions = page.getByRole("button", { name: "Actions for Source", exact: true });
    const cases: Array<[string, Locator]> = [
      ["Edit", page.getByRole("dialog", { name: "Edit Source" })],
      ["Browse databases", page.getByRole("dialog", { name: "Databases on Source" })],
      ["Verify local identity", page.getByRole("dialog", { name: "Local identity check — Source" })],
      ["Delete", page.getByRole("alertdialog", { name: "Delete “Source”?" })],
    ];
    await tabTo(page, actions);
    for (const [item, dialog] of cases) {
      await menuByKeys(page, item);
      await escapeBackTo(dialog, actions, item);
    }

    // Confirmed, the focus is back on the row until the back end answers; then the row goes and
    // the focus stays in the page, where Tab goes on from its top.
    await menuByKeys(page, "Delete");
    const confirm = page.getByRole("alertdialog", { name: "Delete “Source”?" });
    await confirm.waitFor();
    await tabTo(page, confirm.getByRole("button", { name: "Delete connection" }));
    app.hold("delete_profile");
    await page.keyboard.press("Enter");
    await confirm.waitFor({ state: "hidden" });
    await expect.poll(() => focused(actions)).toBe(true);
    app.release("delete_profile");
    await expect.poll(() => page.locator("tbody tr").count()).toBe(1);
    await expect.poll(() => pageFocused(page)).toBe(true);
    await page.keyboard.press("Tab");
    expect(await focused(page.getByLabel("Search connections"))).toBe(true);
  });

  it("host keys: the unknown-key prompt and the mismatch give it back, over the page and over a dialog", { timeout: 180_000 }, async () => {
    const app = await suite.open({ before: saveTunnelProfile });
    const { page } = app;
    await layoutShown(app);
    await page.keyboard.press("Control+2");
    const actions = page.getByRole("button", { name: "Actions for Tunnel", exact: true });
    const prompt = page.getByRole("alertdialog", { name: "Unknown SSH host key" });

    await tabTo(page, actions);
    await menuByKeys(page, "Test SSH connection");
    await escapeBackTo(prompt, actions, "unknown key over the page");

    // Asked while the database browser is open: back inside the browser.
    await menuByKeys(page, "Browse databases");
    const browser = page.getByRole("dialog", { name: "Databases on Tunnel", includeHidden: true });
    await prompt.waitFor();
    await tabTo(page, prompt.getByRole("button", { name: "Don't trust" }));
    await page.keyboard.press("Enter");
    await prompt.waitFor({ state: "hidden" });
    await expect.poll(() => focused(browser.getByLabel("Filter databases"))).toBe(true);
    await escapeBackTo(browser, actions, "database browser after the prompt");

    // A recorded key that is not the server's: the mismatch, closed with its one button.
    await recordOtherKey(app);
    await menuByKeys(page, "Test SSH connection");
    const mismatch = page.getByRole("alertdialog", { name: "SSH host key mismatch — connection refused" });
    await mismatch.waitFor();
    await tabTo(page, mismatch.getByRole("button", { name: "I understand" }));
    await page.keyboard.press("Enter");
    await mismatch.waitFor({ state: "hidden" });
    await expect.poll(() => focused(actions)).toBe(true);
  });

  it("history: the detail and both confirmations give it back; what they removed leaves it in the page", { timeout: 180_000 }, async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(app);
    await app.report(finished("first"));
    await app.report(finished("second"));
    await page.keyboard.press("Control+4");
    const row = page.locator("tbody tr", { hasText: "src_first" });
    await row.waitFor();

    await tabTo(page, row);
    await page.keyboard.press("Enter");
    const detail = page.getByRole("dialog", { includeHidden: true });
    await escapeBackTo(detail, row, "operation detail");

    await page.keyboard.press("Enter");
    const deleteEntry = detail.getByRole("button", { name: "Delete entry" });
    await deleteEntry.waitFor();
    await tabTo(page, deleteEntry);
    await page.keyboard.press("Enter");
    const confirm = page.getByRole("alertdialog", { name: "Delete this history entry?" });
    await escapeBackTo(confirm, deleteEntry, "delete confirmation");
    await page.keyboard.press("Enter");
    await confirm.waitFor();
    await tabTo(page, confirm.getByRole("button", { name: "Delete", exact: true }));
    await page.keyboard.press("Enter");
    await detail.waitFor({ state: "hidden" });
    await expect.poll(() => page.locator("tbody tr").count()).toBe(1);
    await expect.poll(() => pageFocused(page)).toBe(true);

    const clear = page.getByRole("button", { name: "Clear history" });
    await tabTo(page, clear);
    await page.keyboard.press("Enter");
    const clearConfirm = page.getByRole("alertdialog", { name: "Clear clone history?" });
    await escapeBackTo(clearConfirm, clear, "clear confirmation");
    await page.keyboard.press("Enter");
    await clearConfirm.waitFor();
    await tabTo(page, clearConfirm.getByRole("button", { name: "Clear history" }));
    // The answer comes once the focus is back on the button, which then turns disabled under it.
    app.hold("clear_history");
    await page.keyboard.press("Enter");
    await clearConfirm.waitFor({ state: "hidden" });
    await expect.poll(() => focused(clear)).toBe(true);
    app.release("clear_history");
    await page.getByText("No clones yet").waitFor();
    await expect.poll(() => pageFocused(page)).toBe(true);
  });

  it("settings: the removal confirmation gives it back, and a removed key's to the page", async () => {
    const app = await suite.open({
      before: async (a) => {
        await trustTestServer(a);
      },
    });
    const { page } = app;
    await layoutShown(app);
    await page.keyboard.press("Control+Comma");
    const remove = page.getByRole("button", { name: `Remove key for ${env.SSH_HOST}` });
    await remove.waitFor();
    await tabTo(page, remove);
    await page.keyboard.press("Enter");
    const confirm = page.getByRole("alertdialog", { name: "Remove trusted host key?" });
    await escapeBackTo(confirm, remove, "removal confirmation");
    await page.keyboard.press("Enter");
    await confirm.waitFor();
    await tabTo(page, confirm.getByRole("button", { name: "Remove", exact: true }));
    await page.keyboard.press("Enter");
    await page.getByTestId("no-host-keys").waitFor();
    await expect.poll(() => pageFocused(page)).toBe(true);
  });
});
