// The user's road through the real back end by clicks and keys: profiles made in the form, the
// wizard, the clone to its end, the history; then a run the destination's change stops, and its
// retry from the history. What the test reads comes from the page; the servers are read over SQL.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { appSuite } from "./support/app";
import {
  choose,
  confirmReplacement,
  continueWhenEnabled,
  destinationSummary,
  env,
  firstServer,
  progressTitle,
  secondServer,
  sourceSummary,
  sql,
  tableCounts,
  uniqueName,
  validatePlan,
} from "./support/clone";
import { lastLineShown } from "./support/log";
import { layoutShown, toastTexts } from "./support/page";

const suite = appSuite();
const shop = uniqueName("shop");

beforeAll(() => {
  sql(
    firstServer,
    `CREATE DATABASE \`${shop}\`;
     CREATE TABLE \`${shop}\`.customers (id INT PRIMARY KEY, name VARCHAR(40)) ENGINE=InnoDB;
     CREATE TABLE \`${shop}\`.orders (id INT PRIMARY KEY, customer_id INT, total DECIMAL(8,2)) ENGINE=InnoDB;
     INSERT INTO \`${shop}\`.customers VALUES (1,'Ada'),(2,'Grace'),(3,'Edsger');
     INSERT INTO \`${shop}\`.orders SELECT seq, 1 + seq % 3, seq * 1.5 FROM \`${shop}\`.seq_1_to_250;`,
  );
  // The destination already holds a database of the source's name, with one table.
  sql(
    secondServer,
    `CREATE DATABASE \`${shop}\`;
     CREATE TABLE \`${shop}\`.legacy (id INT PRIMARY KEY) ENGINE=InnoDB;
     INSERT INTO \`${shop}\`.legacy VALUES (7);`,
  );
});

afterAll(() => {
  for (const socket of [firstServer, secondServer]) sql(socket, `DROP DATABASE IF EXISTS \`${shop}\``);
});

const nav = (page: Page, name: string) => page.getByRole("navigation", { name: "Main" }).getByRole("button", { name });

async function createProfiles(page: Page) {
  await nav(page, "Connections").click();
  await page.getByRole("button", { name: "New connection" }).first().click();
  await page.getByLabel("Profile name").fill("Source");
  await page.getByLabel("MySQL host", { exact: true }).fill(env.MARIADB_HOST);
  await page.getByLabel("Port", { exact: true }).fill(env.MARIADB_PORT);
  await page.getByLabel("MySQL username").fill(env.MARIADB_USER);
  await page.getByLabel("MySQL password").fill(env.MARIADB_PASSWORD);
  await page.getByRole("button", { name: "Create connection" }).click();
  await expect.poll(() => toastTexts(page)).toContain("Connection createdSource");

  await page.getByRole("button", { name: "New connection" }).first().click();
  await page.getByLabel("Profile name").fill("Destination");
  await choose(page, "Connection type", "Local");
  await choose(page, "Environment", "Local");
  await page.getByLabel("Unix socket path (optional)").fill(env.MARIADB_TLS_SOCKET);
  await page.getByLabel("MySQL username").fill(env.MARIADB_USER);
  await page.getByLabel("MySQL password").fill(env.MARIADB_PASSWORD);
  await page.getByRole("button", { name: "Create connection" }).click();
  await expect.poll(() => toastTexts(page)).toContain("Connection createdDestination");

  for (const name of ["Source", "Destination"]) {
    await page.getByRole("button", { name: `Actions for ${name}`, exact: true }).click();
    await page.getByRole("menuitem", { name: "Test MySQL connection" }).click();
    await expect
      .poll(() => toastTexts(page).then((texts) => texts.some((t) => t.startsWith(`${name}: connected`))), { message: name })
      .toBe(true);
    // The list reloads with the server version the test found.
    await expect.poll(() => page.locator("tbody tr", { hasText: name }).textContent(), { message: name }).toMatch(/MariaDB \d/);
  }
}

// The progress title of every render, in order, from the moment the progress view appears.
async function recordTitles(page: Page) {
  await page.evaluate(() => {
    const seen: string[] = [];
    (window as unknown as { __titles: string[] }).__titles = seen;
    const note = () => {
      const text = document.querySelector("[data-testid=progress-title]")?.textContent ?? null;
      if (text !== null && seen[seen.length - 1] !== text) seen.push(text);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}

const titles = (page: Page) => page.evaluate(() => (window as unknown as { __titles: string[] }).__titles);

const stageTitles = [
  "Connecting",
  "Inspecting",
  "Exporting",
  "Verifying export",
  "Preparing destination",
  "Importing",
  "Verifying restore",
  "Completed",
  "Clone completed and verified",
];

// The titles shown while the clone ran only ever moved forward through the stages.
function inStageOrder(seen: string[]) {
  const positions = seen.map((t) => stageTitles.indexOf(t));
  return positions.every((p, i) => p >= 0 && (i === 0 || p > positions[i - 1]));
}

async function activityLines(page: Page) {
  const toggle = page.getByTestId("activity").getByRole("button").first();
  if ((await toggle.getAttribute("aria-expanded")) !== "true") await toggle.click();
  return page.getByTestId("activity").getByTestId("log-view").innerText();
}

async function completes(page: Page) {
  await expect.poll(() => progressTitle(page).textContent(), { timeout: 120_000 }).toBe("Clone completed and verified");
  expect(inStageOrder(await titles(page)), (await titles(page)).join(" → ")).toBe(true);
  // Every stage is done and shows the time it took.
  const stages = page.getByRole("list", { name: "Clone stages" }).getByRole("listitem");
  expect(await stages.evaluateAll((items) => items.map((i) => i.getAttribute("data-mark")))).toEqual(Array(7).fill("done"));
  for (const text of await stages.allInnerTexts()) expect(text).toMatch(/\d+(\.\d+)? ?(ms|s|m)/);
}

describe("the user's road", () => {
  it(
    "clones into a local database, then a changed destination fails the run and its retry completes",
    { timeout: 400_000 },
    async () => {
      const app = await suite.open();
      const { page } = app;
      await layoutShown(app);
      await createProfiles(page);

      await nav(page, "Clone Database").click();
      await validatePlan(page, shop);
      await confirmReplacement(page, shop, () => recordTitles(page));
      await completes(page);
      const log = await activityLines(page);
      expect(log).toContain("Checksum verified");
      expect(log).toContain("Connected to source");
      expect(tableCounts(secondServer, shop)).toEqual(tableCounts(firstServer, shop));
      expect(tableCounts(secondServer, shop)).toEqual(["customers:3", "orders:250"]);
      const checksum = (await page.getByText(/^SHA-256 /).innerText()).replace("SHA-256", "").trim();
      expect(checksum).toMatch(/^[0-9a-f]{64}$/);

      await page.getByRole("button", { name: "View in history" }).click();
      const detail = page.getByRole("dialog");
      await expect.poll(() => detail.getByRole("heading").first().textContent()).toContain("Completed");
      expect(await detail.getByText(checksum, { exact: true }).isVisible()).toBe(true);
      expect(await detail.getByRole("button", { name: "Retry (re-validates)" }).count()).toBe(0);
      await page.keyboard.press("Escape");
      await detail.waitFor({ state: "hidden" });

      // A new clone to the same Confirm step; the destination changes before the last button.
      await nav(page, "Clone Database").click();
      await page.getByRole("button", { name: "New clone" }).click();
      await validatePlan(page, shop);
      await confirmReplacement(page, shop, () => {
        sql(secondServer, `CREATE TABLE \`${shop}\`.intruder (id INT) ENGINE=InnoDB`);
        return recordTitles(page);
      });
      await expect.poll(() => progressTitle(page).textContent(), { timeout: 120_000 }).toMatch(/^Failed while /);
      const failure = page.getByRole("alert").filter({ hasText: "The clone failed" });
      expect(await failure.innerText()).toContain("changed since");
      expect(await page.getByTestId("activity").getByRole("button").first().getAttribute("aria-expanded")).toBe("true");
      // The panel opened on the run's last line, inside its box where the user reads it.
      const panel = page.getByTestId("activity");
      await panel.evaluate((e) => e.scrollIntoView({ block: "end" }));
      await expect.poll(() => lastLineShown(panel.getByTestId("log-view"))).toBe(true);
      // Nothing was replaced.
      expect(tableCounts(secondServer, shop)).toEqual(["customers:3", "intruder:0", "orders:250"]);

      await nav(page, "Clone History").click();
      const rows = page.locator("tbody tr");
      await expect.poll(() => rows.count()).toBe(2);
      expect(await rows.first().textContent()).toContain("Failed");
      await rows.first().click();
      await page.getByRole("dialog").getByRole("button", { name: "Retry (re-validates)" }).click();
      await expect.poll(() => toastTexts(page).then((t) => t.some((x) => x.startsWith("Loaded the previous clone settings")))).toBe(true);
      expect(await page.locator("main h1").textContent()).toBe("Clone Database");
      expect(await page.getByRole("combobox", { name: "Source connection" }).textContent()).toContain("Source");
      await expect.poll(() => page.getByRole("combobox", { name: "Source database" }).textContent()).toContain(shop);
      await sourceSummary(page).waitFor();
      await continueWhenEnabled(page);
      expect(await page.getByRole("combobox", { name: "Destination connection" }).textContent()).toContain("Destination");
      await expect.poll(() => page.getByRole("radio", { name: "Existing database" }).getAttribute("aria-checked")).toBe("true");
      await destinationSummary(page).waitFor();
      await continueWhenEnabled(page);
      await page.getByTestId("validation-summary").getByText("All mandatory checks passed").waitFor();
      await continueWhenEnabled(page);
      await confirmReplacement(page, shop, () => recordTitles(page));
      await completes(page);
      expect(tableCounts(secondServer, shop)).toEqual(tableCounts(firstServer, shop));

      await nav(page, "Clone History").click();
      await expect.poll(() => rows.count()).toBe(3);
      expect(await page.getByText("3 operations").isVisible()).toBe(true);
    },
  );
});
