// What the wizard and journey tests share: databases on the test servers set up and read over
// the mariadb client, saved profiles for both servers, and the wizard's controls.
import { execFileSync, spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { randomBytes } from "node:crypto";
import { afterAll, beforeAll, expect } from "vitest";
import type { Page } from "playwright-core";
import type { App } from "./app";
import { serviceEnv } from "./harness";
import { arrowDownTo, clickPastToasts } from "./page";
import { profileInput } from "./profiles";
import type { ProfileInput } from "../../src/lib/types";

export const env = serviceEnv();

// The first server is the source's, the second the destination's (Local by its socket).
export const firstServer = env.MARIADB_ROOT_SOCKET;
export const secondServer = env.MARIADB_TLS_ROOT_SOCKET;

// Files share the servers: each names its databases with a tag of its own.
export function uniqueName(prefix: string): string {
  return `${prefix}_${randomBytes(3).toString("hex")}`;
}

// A database named after `prefix` with one empty table `t` on both servers, made before the
// file's tests and dropped after them.
export function databaseOnBothServers(prefix: string): string {
  const name = uniqueName(prefix);
  beforeAll(() => {
    for (const socket of [firstServer, secondServer]) {
      sql(socket, `CREATE DATABASE \`${name}\`; CREATE TABLE \`${name}\`.t (id INT PRIMARY KEY) ENGINE=InnoDB`);
    }
  });
  afterAll(() => {
    for (const socket of [firstServer, secondServer]) sql(socket, `DROP DATABASE IF EXISTS \`${name}\``);
  });
  return name;
}

// SQL as the servers' socket-authenticated OS account; the result rows as tab-separated lines.
export function sql(socket: string, statement: string): string[] {
  const out = execFileSync("mariadb", ["--socket", socket, "-N", "-B", "-e", statement], { encoding: "utf8" });
  return out.split("\n").filter((line) => line !== "");
}

// "table:rows" for every base table of the database, in name order.
export function tableCounts(socket: string, database: string): string[] {
  const tables = sql(
    socket,
    `SELECT table_name FROM information_schema.tables WHERE table_schema = '${database}' AND table_type = 'BASE TABLE' ORDER BY table_name`,
  );
  return tables.map((table) => `${table}:${sql(socket, `SELECT COUNT(*) FROM \`${database}\`.\`${table}\``)[0]}`);
}

// A session that stays open across steps of a test, e.g. to hold a table lock.
export class SqlSession {
  private child: ChildProcessWithoutNullStreams;
  private output = "";

  constructor(socket: string) {
    this.child = spawn("mariadb", ["--socket", socket, "-N", "-B", "--unbuffered"], { stdio: "pipe" });
    this.child.stdout.setEncoding("utf8");
    this.child.stdout.on("data", (chunk: string) => (this.output += chunk));
  }

  // Runs the statement and waits until the server has answered it.
  async run(statement: string): Promise<void> {
    const marker = `done_${randomBytes(4).toString("hex")}`;
    this.child.stdin.write(`${statement};\nSELECT '${marker}';\n`);
    await expect.poll(() => this.output.includes(marker), { message: statement }).toBe(true);
  }

  async close(): Promise<void> {
    if (this.child.exitCode !== null) return;
    const exited = new Promise((resolve) => this.child.on("exit", resolve));
    this.child.stdin.end();
    await exited;
  }
}

// "Source": direct TCP to the first server; "Destination": Local by the second server's socket,
// with `destination`'s changes. Saved through the real back end before the page loads.
export async function saveProfiles(app: App, destination: Partial<ProfileInput> = {}): Promise<void> {
  await app.harness.call("save_profile", { id: null, input: profileInput({ name: "Source" }) });
  await app.harness.call("save_profile", {
    id: null,
    input: profileInput({
      name: "Destination",
      environment: "local",
      connectionType: "local",
      mysqlHost: "127.0.0.1",
      mysqlPort: 3306,
      socketPath: env.MARIADB_TLS_SOCKET,
      ...destination,
    }),
  });
}

// Picks an option of a labelled select. The list is opened from the keyboard: a pointer press
// opens it under the pointer, where the release may pick an item on a slow machine.
export async function choose(page: Page, label: string, option: string | RegExp): Promise<void> {
  const trigger = page.getByRole("combobox", { name: label, exact: true });
  await expect.poll(() => trigger.isEnabled(), { message: label }).toBe(true);
  await trigger.focus();
  await page.keyboard.press("Enter");
  await page.getByRole("option", { name: option }).click();
  await page.getByRole("listbox").waitFor({ state: "hidden" });
}

export const sourceSummary = (page: Page) => page.getByTestId("source-summary");
export const destinationSummary = (page: Page) => page.getByTestId("destination-summary");
export const progressTitle = (page: Page) => page.getByTestId("progress-title");

export function stepButton(page: Page, name: string) {
  return page.getByRole("list", { name: "Clone steps" }).getByRole("button", { name });
}

// On the Source step: the "Source" profile and `database`, inspected; `shown` runs before Continue.
export async function chooseSource(page: Page, database: string, shown?: () => Promise<void>): Promise<void> {
  await choose(page, "Source connection", /^Source/);
  await choose(page, "Source database", new RegExp(`^${database}\\s*\\d+ tables?`));
  await sourceSummary(page).waitFor();
  await shown?.();
  await continueWhenEnabled(page);
}

// From the Source step to a validated plan for `database` on both sides, by clicks.
export async function validatePlan(page: Page, source: string, destination = source): Promise<void> {
  await chooseSource(page, source);
  await choose(page, "Destination connection", /^Destination/);
  if (destination !== source) {
    await page.getByRole("radio", { name: "New database name" }).click();
    await page.getByRole("textbox", { name: "New database name" }).fill(destination);
    await page.getByRole("button", { name: "Check" }).click();
  }
  await destinationSummary(page).waitFor();
  await continueWhenEnabled(page);
  await page.getByTestId("validation-summary").getByText("All mandatory checks passed").waitFor();
  await continueWhenEnabled(page);
}

export async function continueWhenEnabled(page: Page): Promise<void> {
  const next = page.getByRole("button", { name: "Continue" });
  await expect.poll(() => next.isEnabled()).toBe(true);
  await clickPastToasts(next);
}

// On the Confirm step of a plan that replaces `database`: the typed name, the box, both buttons.
export async function confirmReplacement(
  page: Page,
  database: string,
  beforeStart?: () => Promise<void> | void,
): Promise<void> {
  await page.getByLabel(`Type ${database} to confirm`).fill(database);
  await page.getByRole("checkbox", { name: /^I understand that all existing data in/ }).check();
  await clickPastToasts(page.getByRole("button", { name: "Wipe and clone…" }));
  await page.getByRole("alertdialog", { name: "Permanently delete and replace?" }).waitFor();
  await beforeStart?.();
  await clickPastToasts(page.getByRole("button", { name: "Delete and replace" }));
}

// Runs `action` and waits until the page has sent one more `cmd`. The bridge carries calls in
// order, so whatever the page sent before that call has been recorded by then.
export async function sentAfter(app: App, cmd: string, action: () => Promise<unknown>): Promise<void> {
  const before = app.sentOf(cmd).length;
  await action();
  await expect.poll(() => app.sentOf(cmd).length, { message: cmd }).toBeGreaterThan(before);
}

// Whether the focused element shows a focus indicator: an outline or a ring (a box shadow).
async function focusShown(page: Page): Promise<{ name: string; shown: boolean }> {
  return page.evaluate(() => {
    const element = document.activeElement as HTMLElement | null;
    if (!element || element === document.body) return { name: "body", shown: false };
    const style = getComputedStyle(element);
    const outline = style.outlineStyle !== "none" && style.outlineWidth !== "0px";
    const name = `${element.tagName.toLowerCase()} ${element.getAttribute("aria-label") ?? element.textContent?.trim().slice(0, 40) ?? ""}`;
    return { name, shown: element.matches(":focus-visible") && (outline || style.boxShadow !== "none") };
  });
}

// Presses Tab (or Shift+Tab) until the target has the focus; every control passed on the way
// must show its focus. Bounded against a target that is never reached.
export async function tabTo(page: Page, target: ReturnType<Page["getByRole"]>, backwards = false): Promise<void> {
  const unshown: string[] = [];
  for (let i = 0; i < 80; i++) {
    await page.keyboard.press(backwards ? "Shift+Tab" : "Tab");
    const focus = await focusShown(page);
    if (!focus.shown) unshown.push(focus.name);
    if (await target.evaluate((element) => element === document.activeElement).catch(() => false)) {
      expect(unshown, "controls focused without a visible focus").toEqual([]);
      return;
    }
  }
  throw new Error(`Tab never reached ${target}`);
}

// With a select's trigger focused: opens it with Enter, moves with the arrows to the option
// and takes it with Enter.
export async function pickByKeys(page: Page, option: RegExp): Promise<void> {
  await page.keyboard.press("Enter");
  const list = page.getByRole("listbox");
  await list.waitFor();
  await arrowDownTo(list, list.getByRole("option"), (text) => option.test(text), `option ${option}`);
  await page.keyboard.press("Enter");
  await list.waitFor({ state: "hidden" });
}
