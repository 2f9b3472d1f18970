import { beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { appSuite } from "./support/app";
import {
  databaseOnBothServers,
  destinationSummary,
  firstServer,
  pickByKeys,
  progressTitle,
  saveProfiles,
  sourceSummary,
  sql,
  SqlSession,
  tabTo,
} from "./support/clone";
import { layoutShown } from "./support/page";

const suite = appSuite();
const shop = databaseOnBothServers("keys");

beforeAll(() => {
  sql(firstServer, `INSERT INTO \`${shop}\`.t VALUES (1), (2), (3)`);
});

const focused = (page: Page, target: ReturnType<Page["getByRole"]>) =>
  target.evaluate((element) => element === document.activeElement);

// An arrow held down until the focus has moved, as a person presses it: the radio group picks
// the item it moves to only while the key is still down.
async function holdArrow(page: Page, key: string, to: ReturnType<Page["getByRole"]>) {
  await page.keyboard.down(key);
  await expect.poll(() => focused(page, to), { message: key }).toBe(true);
  await page.keyboard.up(key);
}

describe("clone wizard by keyboard", () => {
  it("goes from the Source step to the running clone with keys alone, focus shown and returned", { timeout: 300_000 }, async () => {
    const app = await suite.open({ before: saveProfiles });
    const { page } = app;
    await layoutShown(app);
    await page.keyboard.press("Control+3");
    const continueButton = page.getByRole("button", { name: "Continue" });

    const sourceConnection = page.getByRole("combobox", { name: "Source connection" });
    await sourceConnection.waitFor();
    await tabTo(page, sourceConnection);
    await pickByKeys(page, /^Source/);
    expect(await focused(page, sourceConnection)).toBe(true);
    const sourceDatabase = page.getByRole("combobox", { name: "Source database" });
    await expect.poll(() => sourceDatabase.isEnabled()).toBe(true);
    await tabTo(page, sourceDatabase);
    await pickByKeys(page, new RegExp(`^${shop}`));
    await sourceSummary(page).waitFor();
    await tabTo(page, continueButton);
    await page.keyboard.press("Enter");

    const destinationConnection = page.getByRole("combobox", { name: "Destination connection" });
    await destinationConnection.waitFor();
    await tabTo(page, destinationConnection);
    await pickByKeys(page, /^Destination/);
    await destinationSummary(page).getByText("Existing local data will be permanently deleted").waitFor();
    // The proposed name is inspected as typed before the database list arrives and turns the
    // choice to "Existing database": until then Tab would land on "New database name".
    const existing = page.getByRole("radio", { name: "Existing database" });
    await expect.poll(() => existing.getAttribute("aria-checked")).toBe("true");
    // Back to the radio group and its arrows, then forward again.
    await tabTo(page, existing);
    const fresh = page.getByRole("radio", { name: "New database name" });
    await holdArrow(page, "ArrowLeft", fresh);
    await expect.poll(() => fresh.getAttribute("aria-checked")).toBe("true");
    await holdArrow(page, "ArrowRight", existing);
    await expect.poll(() => existing.getAttribute("aria-checked")).toBe("true");
    await expect.poll(() => continueButton.isEnabled()).toBe(true);
    await tabTo(page, continueButton);
    await page.keyboard.press("Enter");

    await page.getByTestId("validation-summary").getByText("All mandatory checks passed").waitFor();
    const backup = page.getByRole("checkbox", { name: "Back up the existing destination first" });
    await tabTo(page, backup);
    await page.keyboard.press("Space");
    await expect.poll(() => app.sentOf("validate_clone").length).toBe(2);
    await page.getByTestId("validation-summary").getByText("All mandatory checks passed").waitFor();
    await expect.poll(() => continueButton.isEnabled()).toBe(true);
    await tabTo(page, continueButton);
    await page.keyboard.press("Enter");

    const typed = page.getByLabel(`Type ${shop} to confirm`);
    await typed.waitFor();
    // The red title's quotes hold the name with no room inside them.
    const title = page.getByRole("heading", { name: /^Permanently delete and replace “/ });
    expect(await title.textContent()).toBe(`Permanently delete and replace “${shop}”`);
    const inside = await title.evaluate((heading) => {
      const name = heading.querySelector("span span") ?? heading.querySelector("span")!;
      const range = document.createRange();
      const before = name.previousSibling as Text;
      range.setStart(before, before.data.length - 1);
      range.setEnd(before, before.data.length);
      const open = range.getBoundingClientRect().right;
      const after = name.nextSibling as Text;
      range.setStart(after, 0);
      range.setEnd(after, 1);
      const close = range.getBoundingClientRect().left;
      const box = name.getBoundingClientRect();
      return [Math.round(box.left - open), Math.round(close - box.right)];
    });
    expect(inside).toEqual([0, 0]);
    await tabTo(page, typed);
    await page.keyboard.type(shop);
    const box = page.getByRole("checkbox", { name: /^I understand that all existing data in/ });
    await tabTo(page, box);
    await page.keyboard.press("Space");
    const wipe = page.getByRole("button", { name: "Wipe and clone…" });
    await expect.poll(() => wipe.isEnabled()).toBe(true);
    await tabTo(page, wipe);
    // Escape leaves the final alert and gives the focus back to the button that opened it.
    await page.keyboard.press("Enter");
    const alert = page.getByRole("alertdialog", { name: "Permanently delete and replace?" });
    await alert.waitFor();
    await page.keyboard.press("Escape");
    await alert.waitFor({ state: "hidden" });
    await expect.poll(() => focused(page, wipe)).toBe(true);
    await page.keyboard.press("Enter");
    await alert.waitFor();

    // The export waits on the table's lock, so the clone is still running when the keys reach it.
    const lock = new SqlSession(firstServer);
    try {
      await lock.run(`LOCK TABLES \`${shop}\`.t WRITE`);
      await tabTo(page, alert.getByRole("button", { name: "Delete and replace" }));
      await page.keyboard.press("Enter");
      const cancel = page.getByRole("button", { name: "Cancel", exact: true });
      await cancel.waitFor();
      await expect.poll(() => progressTitle(page).textContent(), { timeout: 60_000 }).toBe("Exporting");
      await tabTo(page, cancel);
      await page.keyboard.press("Enter");
      const dialog = page.getByRole("alertdialog", { name: "Cancel this clone?" });
      await dialog.waitFor();
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "hidden" });
      await expect.poll(() => focused(page, cancel)).toBe(true);
      expect(app.sentOf("cancel_clone")).toEqual([]);
      expect(await progressTitle(page).textContent()).toBe("Exporting");
    } finally {
      await lock.close();
    }
    // Released, the clone runs to its end.
    await expect.poll(() => progressTitle(page).textContent(), { timeout: 120_000 }).toBe("Clone completed and verified");
    expect(app.sentOf("start_clone")).toHaveLength(1);
  });
});
