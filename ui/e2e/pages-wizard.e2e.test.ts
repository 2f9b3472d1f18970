import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { appSuite } from "./support/app";
import {
  choose,
  destinationSummary,
  firstServer,
  saveProfiles,
  secondServer,
  sourceSummary,
  sql,
  stepButton,
  sentAfter,
  uniqueName,
} from "./support/clone";
import { layoutShown } from "./support/page";

const suite = appSuite();
const shop = uniqueName("shop");
// Listed by the destination server, refused by the name check.
const spaced = `${uniqueName("odd")} name`;

beforeAll(() => {
  for (const socket of [firstServer, secondServer]) {
    sql(socket, `CREATE DATABASE \`${shop}\`; CREATE TABLE \`${shop}\`.t (id INT PRIMARY KEY) ENGINE=InnoDB`);
  }
  sql(secondServer, `CREATE DATABASE \`${spaced}\``);
});

afterAll(() => {
  for (const socket of [firstServer, secondServer]) sql(socket, `DROP DATABASE IF EXISTS \`${shop}\``);
  sql(secondServer, `DROP DATABASE IF EXISTS \`${spaced}\``);
});

const charactersMessage = "Use only letters, digits, '_', '$' and '-' (max 64)";

describe("clone wizard source and destination", () => {
  it("proposes the source name, picks Existing database when listed, and checks new names", async () => {
    const app = await suite.open({ before: saveProfiles });
    const { page } = app;
    await layoutShown(page);
    await page.keyboard.press("Control+3");
    await choose(page, "Source connection", /^Source/);
    await choose(page, "Source database", new RegExp(`^${shop}`));
    await sourceSummary(page).waitFor();
    await page.getByRole("button", { name: "Continue" }).click();
    await choose(page, "Destination connection", /^Destination/);
    const existing = page.getByRole("radio", { name: "Existing database" });
    await expect.poll(() => existing.getAttribute("aria-checked")).toBe("true");
    await destinationSummary(page).waitFor();
    const inspected = () => app.sentOf("inspect_destination_database").map((a) => (a as { database: string }).database);
    expect(inspected()).toEqual([shop]);

    await page.getByRole("radio", { name: "New database name" }).click();
    const field = page.getByRole("textbox", { name: "New database name" });
    const check = page.getByRole("button", { name: "Check" });
    for (const [name, message] of [
      ["𝒜".repeat(64), null],
      ["𝒜".repeat(65), charactersMessage],
      ["Ünïcødé_2024", null],
      ["12345", "Must not consist only of digits"],
      ["-x", "Must not start with '-'"],
      ["Information_Schema", "System schemas cannot be used"],
      ["a b", charactersMessage],
      ["a.b", charactersMessage],
    ] as const) {
      await field.fill(name);
      if (message) {
        await expect.poll(() => page.getByRole("alert").filter({ hasText: message }).isVisible(), { message: name }).toBe(true);
        expect(await check.isEnabled(), name).toBe(false);
      } else {
        await expect.poll(() => check.isEnabled(), { message: name }).toBe(true);
        expect(await page.getByText(charactersMessage).count(), name).toBe(0);
      }
    }
    // An existing database whose name the check refuses is chosen but never inspected.
    await existing.click();
    await choose(page, "Existing database", new RegExp(`^${spaced}`));
    await expect.poll(() => page.getByRole("combobox", { name: "Existing database" }).textContent()).toContain(spaced);
    expect(await page.getByRole("button", { name: "Continue" }).isEnabled()).toBe(false);
    expect(await stepButton(page, "Validate").isEnabled()).toBe(false);
    // Typing sent nothing and the refused name was not inspected: a reload sent after them
    // arrives after anything they sent.
    await sentAfter(app, "list_databases", () => page.getByRole("button", { name: "Reload databases" }).click());
    expect(inspected()).toEqual([shop]);
  });
});
