import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { appSuite, type App } from "./support/app";
import {
  choose,
  chooseSource,
  continueWhenEnabled,
  databaseOnBothServers,
  destinationSummary,
  env,
  firstServer,
  saveProfiles,
  secondServer,
  sourceSummary,
  sentAfter,
  sql,
  stepButton,
  uniqueName,
} from "./support/clone";
import { expectOneMonospaceFace, layoutShown, narrowestWindow, sidewaysOverflow } from "./support/page";
import { profileInput, testSsh } from "./support/profiles";

const suite = appSuite();
const shop = databaseOnBothServers("shop");
// Beside the source on its server: a copy proposed there must take the next free name.
const shopCopy = `${shop}_copy`;
// On the source's server only: a destination proposed from it does not exist yet.
const doctors = uniqueName("ärzte");
// One table and one view, on the source's server only.
const viewed = uniqueName("viewed");
// Listed by the destination server, refused by the name check.
const spaced = `${uniqueName("odd")} name`;

beforeAll(() => {
  sql(secondServer, `CREATE DATABASE \`${spaced}\``);
  sql(firstServer, `CREATE DATABASE \`${shopCopy}\``);
  sql(firstServer, `CREATE DATABASE \`${doctors}\`; CREATE TABLE \`${doctors}\`.patients (id INT PRIMARY KEY) ENGINE=InnoDB`);
  sql(
    firstServer,
    `CREATE DATABASE \`${viewed}\`; CREATE TABLE \`${viewed}\`.t (id INT PRIMARY KEY) ENGINE=InnoDB;
     CREATE VIEW \`${viewed}\`.v AS SELECT id FROM \`${viewed}\`.t`,
  );
});

afterAll(() => {
  sql(secondServer, `DROP DATABASE IF EXISTS \`${spaced}\`; DROP DATABASE IF EXISTS \`${fresh}\``);
  sql(firstServer, `DROP DATABASE IF EXISTS \`${shopCopy}\`; DROP DATABASE IF EXISTS \`${doctors}\`; DROP DATABASE IF EXISTS \`${viewed}\``);
});

// Releases the held database list and returns once the page has taken it in: the answer has
// come back from the harness, and the renders it causes run before the next frame's timers.
async function listArrived(app: App, page: Page) {
  const answered = app.callsOf("list_databases").length;
  app.release("list_databases");
  await expect.poll(() => app.callsOf("list_databases").length).toBeGreaterThan(answered);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
}

type Request = { destinationDatabase: string; backupDestination: boolean };
const requestsOf = (app: App) => app.sentOf("validate_clone").map((a) => (a as { request: Request }).request);

// From the Source step, `shop` from "Source" to the "Destination" profile.
async function shopToDestination(page: Page) {
  await page.keyboard.press("Control+3");
  await chooseSource(page, shop);
  await choose(page, "Destination connection", /^Destination/);
}

// Source step to the Validate step for `shop` on both sides (the destination replaces it).
async function toValidate(page: Page) {
  await shopToDestination(page);
  await destinationSummary(page).getByText("Existing local data will be permanently deleted").waitFor();
  await continueWhenEnabled(page);
}

const passed = (page: Page) => page.getByTestId("validation-summary").getByText("All mandatory checks passed");

// Never created: the wizard's new database that a test validates but does not clone into.
const fresh = uniqueName("fresh");

const charactersMessage = "Use only letters, digits, '_', '$' and '-' (max 64)";

describe("clone wizard source and destination", () => {
  it("proposes the source name, picks Existing database when listed, and checks new names", async () => {
    const app = await suite.open({ before: saveProfiles });
    const { page } = app;
    await layoutShown(page);
    await shopToDestination(page);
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

  it("summarises and continues only with the name it shows", async () => {
    const app = await suite.open({ before: saveProfiles });
    const { page } = app;
    await layoutShown(app);
    await shopToDestination(page);
    const existing = page.getByRole("radio", { name: "Existing database" });
    await expect.poll(() => existing.getAttribute("aria-checked")).toBe("true");
    const summary = destinationSummary(page);
    await summary.waitFor();
    const next = page.getByRole("button", { name: "Continue" });
    await expect.poll(() => next.isEnabled()).toBe(true);

    // The checked name in the field keeps its summary; a name typed over it does not.
    await page.getByRole("radio", { name: "New database name" }).click();
    const field = page.getByRole("textbox", { name: "New database name" });
    expect(await field.inputValue()).toBe(shop);
    expect(await summary.isVisible()).toBe(true);
    const checkFirst = page.getByRole("status").filter({ hasText: "Check the name before you continue." });
    const check = page.getByRole("button", { name: "Check" });
    await field.fill("bad/name.");
    await page.getByRole("alert").filter({ hasText: charactersMessage }).waitFor();
    expect(await summary.count()).toBe(0);
    expect(await next.isEnabled()).toBe(false);
    expect(await checkFirst.isVisible()).toBe(true);
    await field.fill(fresh);
    await expect.poll(() => check.isEnabled()).toBe(true);
    expect(await summary.count()).toBe(0);
    expect(await next.isEnabled()).toBe(false);
    expect(await checkFirst.isVisible()).toBe(true);
    await check.click();
    await summary.getByText("Does not exist (will be created)").waitFor();
    expect(await summary.getByText(fresh, { exact: true }).isVisible()).toBe(true);
    expect(await checkFirst.count()).toBe(0);
    await expect.poll(() => next.isEnabled()).toBe(true);
    await expectOneMonospaceFace(page, [summary.locator("dt", { hasText: "Server" }).locator("xpath=following-sibling::dd[1]")]);
    // The heading line's name is in the page's own face, as the page's other headings.
    const pageFace = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
    expect(await summary.getByRole("heading", { name: fresh }).evaluate((e) => getComputedStyle(e).fontFamily)).toBe(pageFace);

    // "Existing database" with nothing picked shows no summary of the new name.
    await existing.click();
    await expect.poll(() => page.getByRole("combobox", { name: "Existing database" }).textContent()).toContain("Choose a database");
    expect(await summary.count()).toBe(0);
    expect(await next.isEnabled()).toBe(false);
    expect(await page.getByRole("status").filter({ hasText: "Choose a database before you continue." }).isVisible()).toBe(true);
    await choose(page, "Existing database", new RegExp(`^${shop}\\s*\\d+ tables?`));
    await summary.getByText("Existing local data will be permanently deleted").waitFor();
    await expect.poll(() => next.isEnabled()).toBe(true);
  });
});

// "Local first": the source's server again, Local by its socket.
async function saveSameServerProfile(app: App) {
  await saveProfiles(app);
  await app.harness.call("save_profile", {
    id: null,
    input: profileInput({
      name: "Local first",
      environment: "local",
      connectionType: "local",
      mysqlHost: "127.0.0.1",
      mysqlPort: 3306,
      socketPath: env.MARIADB_SOCKET,
    }),
  });
}

describe("clone wizard destination proposal", () => {
  it("never proposes the source itself on its own server; across servers it proposes the source's name", async () => {
    const app = await suite.open({ before: saveSameServerProfile });
    const { page } = app;
    await layoutShown(app);
    await page.keyboard.press("Control+3");
    const newName = page.getByRole("radio", { name: "New database name" });

    // In the database list a name and its "{} tables · {}" stand apart.
    await choose(page, "Source connection", /^Source/);
    const databases = page.getByRole("combobox", { name: "Source database" });
    await expect.poll(() => databases.isEnabled()).toBe(true);
    await databases.focus();
    await page.keyboard.press("Enter");
    const option = page.getByRole("option", { name: new RegExp(`^${shop}\\s*1 table · `) });
    const gap = await option.evaluate((item) => {
      const name = item.querySelector(".font-mono")!.getBoundingClientRect();
      const size = Array.from(item.querySelectorAll("span")).find((s) => /^\d+ tables? · /.test(s.textContent ?? ""))!;
      return size.getBoundingClientRect().left - name.right;
    });
    expect(gap).toBeGreaterThanOrEqual(8);
    await option.click();
    await page.getByRole("listbox").waitFor({ state: "hidden" });
    for (const [profile, proposed] of [
      [/^Source/, `${shop}_copy2`],
      [/^Local first/, `${shop}_copy2`],
      [/^Destination/, shop],
    ] as const) {
      const message = `${profile}`;
      await chooseSource(page, shop);
      const inspections = app.sentOf("inspect_destination_database").length;
      await choose(page, "Destination connection", profile);
      const summary = destinationSummary(page);
      await summary.waitFor();
      if (proposed === shop) {
        await expect.poll(() => page.getByRole("radio", { name: "Existing database" }).getAttribute("aria-checked"), { message }).toBe("true");
        expect(await page.getByRole("combobox", { name: "Existing database" }).textContent(), message).toContain(shop);
      } else {
        expect(await newName.getAttribute("aria-checked"), message).toBe("true");
        expect(await page.getByRole("textbox", { name: "New database name" }).inputValue(), message).toBe(proposed);
        expect(await summary.getByText("Does not exist (will be created)").isVisible(), message).toBe(true);
        expect(await summary.textContent(), message).toContain(proposed);
        expect(await page.getByText("Existing local data will be permanently deleted").count(), message).toBe(0);
        expect(await page.getByText("This destination cannot be used").count(), message).toBe(0);
      }
      // The source's own profile is never asked about the source database as a destination.
      const inspected = app.sentOf("inspect_destination_database").slice(inspections) as Array<{ database: string }>;
      if (profile.source === "^Source") expect(inspected.map((a) => a.database), message).toEqual([proposed]);
      await page.getByRole("button", { name: "Start over" }).click();
    }
  });

  it("proposes from the source chosen last, and keeps what the user typed", async () => {
    const app = await suite.open({ before: saveProfiles });
    const { page } = app;
    await layoutShown(app);
    await shopToDestination(page);
    const summary = destinationSummary(page);
    await summary.getByText("Existing local data will be permanently deleted").waitFor();
    const newName = page.getByRole("radio", { name: "New database name" });
    const field = page.getByRole("textbox", { name: "New database name" });
    const back = page.getByRole("button", { name: "Back" });

    // Another source: the name proposed from the first one and its replace are gone.
    await back.click();
    await choose(page, "Source database", new RegExp(`^${doctors}\\s*\\d+ tables?`));
    await sourceSummary(page).getByRole("heading", { name: doctors }).waitFor();
    await continueWhenEnabled(page);
    await summary.getByText("Does not exist (will be created)").waitFor();
    expect(await newName.getAttribute("aria-checked")).toBe("true");
    expect(await field.inputValue()).toBe(doctors);
    expect(await summary.getByRole("heading", { name: doctors }).isVisible()).toBe(true);
    expect(await page.getByText("Existing local data will be permanently deleted").count()).toBe(0);
    expect(await page.getByRole("checkbox", { name: "Back up the existing destination first" }).count()).toBe(0);
    expect(app.sentOf("inspect_destination_database").map((a) => (a as { database: string }).database)).toEqual([shop, doctors]);

    // A name typed and not yet checked is still there on return.
    const mine = uniqueName("mine");
    await field.fill(mine);
    await back.click();
    await continueWhenEnabled(page);
    expect(await field.inputValue()).toBe(mine);
    expect(await page.getByRole("status").filter({ hasText: "Check the name before you continue." }).isVisible()).toBe(true);

    // A name the user checked is the user's: another source keeps it.
    await page.getByRole("button", { name: "Check" }).click();
    await summary.getByRole("heading", { name: mine }).waitFor();
    await back.click();
    await choose(page, "Source database", new RegExp(`^${shop}\\s*\\d+ tables?`));
    await sourceSummary(page).getByRole("heading", { name: shop }).waitFor();
    await continueWhenEnabled(page);
    await summary.getByRole("heading", { name: mine }).waitFor();
    expect(await field.inputValue()).toBe(mine);
    expect(await page.getByText("Existing local data will be permanently deleted").count()).toBe(0);
  });
});

describe("clone wizard words", () => {
  it("counts, names and dates what it shows as it is", async () => {
    const app = await suite.open({ before: saveProfiles });
    const { page } = app;
    await layoutShown(app);
    await page.keyboard.press("Control+3");
    await choose(page, "Source connection", /^Source/);
    // A view is not a table, in the list as in the summary.
    await choose(page, "Source database", new RegExp(`^${viewed}\\s*1 table · `));
    const summary = sourceSummary(page);
    await summary.waitFor();
    expect(await summary.getByRole("button", { name: "Show 1 table", exact: true }).isVisible()).toBe(true);
    expect(await summary.textContent()).toMatch(/on Source · MariaDB \d/);
    await continueWhenEnabled(page);
    await choose(page, "Destination connection", /^Destination/);
    await destinationSummary(page).getByText("Does not exist (will be created)").waitFor();
    await continueWhenEnabled(page);
    await passed(page).waitFor();
    const validUntil = page.getByText(/^This validation is valid until /);
    expect(await validUntil.isVisible()).toBe(true);
    expect(await page.getByRole("listitem").filter({ hasText: "Source database exists" }).textContent()).toContain(
      "1 table, 1 view, 0 routines",
    );
    await continueWhenEnabled(page);
    const host = page.locator("dt", { hasText: "Source host" }).locator("xpath=following-sibling::dd[1]");
    expect(await host.textContent()).toBe(`${env.MARIADB_HOST}:${env.MARIADB_PORT}`);

    // A report that cannot proceed is valid for nothing.
    sql(firstServer, `DROP DATABASE \`${viewed}\``);
    await stepButton(page, "Validate").click();
    await page.getByRole("button", { name: "Re-run checks" }).click();
    await page.getByTestId("validation-summary").getByText(/mandatory checks? failed\./).waitFor();
    expect(await validUntil.count()).toBe(0);
  });
});

describe("clone wizard follows its profiles", () => {
  it("inspects the destination anew once its profile is saved as Local, which the editor asks for", async () => {
    // "Destination" as a user first saves it: a socket on this machine, labelled Development.
    const app = await suite.open({ before: (a) => saveProfiles(a, { environment: "development" }) });
    const { page } = app;
    await layoutShown(app);
    await shopToDestination(page);
    const summary = destinationSummary(page);
    await summary.waitFor();
    const environmentEvidence = summary.getByRole("listitem").filter({ hasText: "Environment is Local" });
    expect(await summary.getByText("REMOTE", { exact: true }).isVisible()).toBe(true);
    expect(await environmentEvidence.getByLabel("Not confirmed").count()).toBe(1);
    const inspections = app.sentOf("inspect_destination_database").length;

    await page.keyboard.press("Control+2");
    await page.locator("tbody tr", { hasText: "Destination" }).dblclick();
    const editor = page.getByRole("dialog");
    const hint = editor.getByText("Only a Local environment lets a database on this server be wiped and replaced.");
    expect(await hint.isVisible()).toBe(true);
    await choose(page, "Environment", "Local");
    expect(await hint.count()).toBe(0);
    await editor.getByRole("button", { name: "Save changes" }).click();
    await editor.waitFor({ state: "hidden" });

    await page.keyboard.press("Control+3");
    await expect.poll(() => summary.getByText("Verified local", { exact: true }).first().isVisible()).toBe(true);
    expect(await summary.getByText("REMOTE", { exact: true }).count()).toBe(0);
    expect(await environmentEvidence.getByLabel("Confirmed", { exact: true }).count()).toBe(1);
    expect(app.sentOf("inspect_destination_database")).toHaveLength(inspections + 1);
  });
});

describe("clone wizard at the window's minimum width", () => {
  // As long as a database name may be, to find what long names push out.
  const long = databaseOnBothServers("a_database_name_as_long_as_names_may_be_in_the_wizard_x");

  it("no step scrolls sideways", async () => {
    const app = await suite.open({ before: saveProfiles });
    const { page } = app;
    await page.setViewportSize(narrowestWindow);
    await layoutShown(app);
    const flat = async (step: string) => expect(await sidewaysOverflow(page), step).toEqual({ document: 0, page: 0 });
    await page.keyboard.press("Control+3");
    await flat("empty source step");
    await chooseSource(page, long, async () => {
      await page.getByRole("button", { name: /^Show \d+ tables?$/ }).click();
      await flat("source step");
    });
    await choose(page, "Destination connection", /^Destination/);
    await destinationSummary(page).getByText("Existing local data will be permanently deleted").waitFor();
    await flat("destination step");
    await continueWhenEnabled(page);
    await passed(page).waitFor();
    await flat("validate step");
    await continueWhenEnabled(page);
    await page.getByLabel(`Type ${long} to confirm`).waitFor();
    await flat("confirm step");
  });
});

describe("clone wizard validation and start", () => {
  it("revalidates for the backup tick only where a local database is replaced, and drops a held answer for old choices", async () => {
    const app = await suite.open({ before: saveProfiles });
    const { page } = app;
    await layoutShown(app);
    await toValidate(page);
    await passed(page).waitFor();
    const backup = page.getByRole("checkbox", { name: "Back up the existing destination first" });
    await backup.check();
    await expect.poll(() => requestsOf(app).length).toBe(2);
    await passed(page).waitFor();
    expect(requestsOf(app).map((r) => r.backupDestination)).toEqual([false, true]);

    // A validation still running when the user goes back and picks another database. The
    // database list, which holds the chosen name, comes only after the user picked "New database
    // name": it must not take that choice back.
    app.hold("validate_clone");
    await page.getByRole("button", { name: "Re-run checks" }).click();
    await page.getByText("Running preflight checks…").waitFor();
    app.hold("list_databases");
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByRole("radio", { name: "New database name" }).click();
    await page.getByRole("textbox", { name: "New database name" }).fill(fresh);
    await listArrived(app, page);
    await page.getByRole("button", { name: "Check" }).click();
    await destinationSummary(page).getByText("Does not exist (will be created)").waitFor();
    expect(await page.getByRole("checkbox", { name: "Back up the existing destination first" }).count()).toBe(0);
    app.release("validate_clone");
    await expect.poll(() => app.callsOf("validate_clone").length).toBe(3);
    // The held answer has reached the page once a later call has gone out and come back.
    await sentAfter(app, "inspect_destination_database", () => page.getByRole("button", { name: "Re-inspect" }).click());
    await destinationSummary(page).waitFor();
    expect(await stepButton(page, "Confirm").isEnabled()).toBe(false);

    await continueWhenEnabled(page);
    await passed(page).waitFor();
    expect(requestsOf(app).slice(3)).toEqual([expect.objectContaining({ destinationDatabase: fresh, backupDestination: false })]);
    expect(await backup.count()).toBe(0);
    await continueWhenEnabled(page);
    await page.getByText(`A new database “${fresh}” will be created. No existing data is touched.`).waitFor();
  });

  it("keeps a validation that answers after Back for unchanged choices, and never runs it twice", async () => {
    const app = await suite.open({ before: saveProfiles });
    const { page } = app;
    await layoutShown(app);
    app.hold("validate_clone");
    await toValidate(page);
    const running = page.getByText("Running preflight checks…");
    await running.waitFor();
    // Back and Continue while it runs: the step waits for the same validation.
    await page.getByRole("button", { name: "Back" }).click();
    await continueWhenEnabled(page);
    await running.waitFor();
    // Whatever the page sent before this call has reached the test's bridge once it answers.
    await page.evaluate(() => window.__TARNWELL_IPC__!.invoke("get_settings"));
    expect(app.sentOf("validate_clone")).toHaveLength(1);

    // Its answer arrives while the Destination step is shown: kept, so Confirm is reachable.
    await page.getByRole("button", { name: "Back" }).click();
    await destinationSummary(page).waitFor();
    app.release("validate_clone");
    await expect.poll(() => stepButton(page, "Confirm").isEnabled()).toBe(true);
    await stepButton(page, "Confirm").click();
    await page.getByLabel(`Type ${shop} to confirm`).waitFor();
    expect(app.sentOf("validate_clone")).toHaveLength(1);
  });

  it("starts only for the exact name, and offers Validate again for a plan already used", async () => {
    const app = await suite.open({ before: saveProfiles });
    const { page } = app;
    await layoutShown(app);
    await toValidate(page);
    await passed(page).waitFor();
    await continueWhenEnabled(page);

    const start = page.getByRole("button", { name: "Wipe and clone…" });
    await page.getByRole("checkbox", { name: /^I understand that all existing data in/ }).check();
    const typed = page.getByLabel(`Type ${shop} to confirm`);
    for (const variant of [shop.toUpperCase(), ` ${shop}`, `${shop} `, shop.slice(0, -1)]) {
      await typed.fill(variant);
      await expect.poll(() => typed.getAttribute("aria-invalid"), { message: variant }).toBe("true");
      expect(await start.isEnabled(), variant).toBe(false);
    }
    await typed.fill(shop);
    await expect.poll(() => start.isEnabled()).toBe(true);

    // The same plan started meanwhile elsewhere; the id is the one the page was answered with.
    const plan = app.callsOf("validate_clone").at(-1)!.answer as { ok: true; value: { planId: string; destructiveToken: string } };
    await app.harness.call("start_clone", {
      planId: plan.value.planId,
      confirmation: { token: plan.value.destructiveToken, typedDatabaseName: shop, acknowledgedDataLoss: true },
    });
    await start.click();
    await page.getByRole("button", { name: "Delete and replace" }).click();
    const refusal = page.getByRole("alert").filter({ hasText: "The clone could not start" });
    await expect.poll(() => refusal.textContent()).toContain("already used");
    // The refused start keeps what was typed and ticked.
    expect(await typed.inputValue()).toBe(shop);
    const validations = app.sentOf("validate_clone").length;
    await page.getByRole("button", { name: "Validate again" }).click();
    await expect.poll(() => app.callsOf("validate_clone").length).toBe(validations + 1);
    const again = app.callsOf("validate_clone").at(-1)!.answer as { ok: true; value: { planId: string } };
    expect(again.value.planId).not.toBe(plan.value.planId);
    await page.getByTestId("validation-summary").waitFor();
    expect(await page.getByRole("button", { name: "Re-run checks" }).isVisible()).toBe(true);
    // The clone started through the harness runs to its end before the test leaves.
    await expect.poll(() => app.harness.call<unknown[]>("active_operations"), { timeout: 120_000 }).toEqual([]);
  });
});

// "Tunnel": the second server through the test sshd, by password, from a home that has never
// seen the server's host key.
async function saveTunnelProfile(app: App) {
  await saveProfiles(app);
  await app.harness.call("save_profile", {
    id: null,
    input: profileInput({
      name: "Tunnel",
      environment: "staging",
      connectionType: "ssh_tunnel",
      mysqlHost: "127.0.0.1",
      mysqlPort: Number(env.MARIADB_TLS_PORT),
      ssh: testSsh("password"),
      sshPassword: { action: "set", value: env.SSH_PASSWORD },
    }),
  });
}

describe("clone wizard over an SSH tunnel", () => {
  it("asks about the unknown host key, and keeps a non-empty remote destination blocked", async () => {
    const app = await suite.open({ before: saveTunnelProfile });
    const { page } = app;
    await layoutShown(app);
    await page.keyboard.press("Control+3");
    await chooseSource(page, shop);

    // The inspection of the proposed name waits, so that the list's question comes alone.
    app.hold("inspect_destination_database");
    await choose(page, "Destination connection", /^Tunnel/);
    const prompt = page.getByRole("alertdialog", { name: "Unknown SSH host key" });
    await prompt.waitFor();
    const fingerprint = await prompt.getByText(/^SHA256:/).textContent();
    expect([env.SSH_HOST_KEY_ED25519_SHA256, env.SSH_HOST_KEY_RSA_SHA256]).toContain(fingerprint);
    expect(await prompt.getByText(`${env.SSH_HOST}:${env.SSH_PORT}`).isVisible()).toBe(true);
    await page.keyboard.press("Escape");
    const listError = page.getByRole("alert").filter({ hasText: "Could not list destination databases" });
    await listError.waitFor();
    expect(app.sentOf("trust_host_key")).toEqual([]);

    app.release("inspect_destination_database");
    await prompt.waitFor();
    await prompt.getByRole("button", { name: "Trust and connect" }).click();
    const summary = destinationSummary(page);
    await summary.getByText("This destination cannot be used").waitFor();
    expect(app.callsOf("trust_host_key").map((c) => c.args)).toEqual([
      { host: env.SSH_HOST, port: Number(env.SSH_PORT), fingerprint },
    ]);
    expect(await summary.getByText("The remote destination database already contains 1 object.", { exact: false }).isVisible()).toBe(true);
    expect(await summary.getByText("Detected objects (1)").isVisible()).toBe(true);
    expect(await summary.getByText("table t", { exact: true }).isVisible()).toBe(true);

    // With the key trusted the list loads and holds the name: still blocked.
    await page.getByRole("radio", { name: "Existing database" }).click();
    await page.getByRole("button", { name: "Reload databases" }).click();
    await expect.poll(() => page.getByRole("combobox", { name: "Existing database" }).textContent()).toContain(shop);
    expect(await listError.count()).toBe(0);
    expect(await page.getByRole("button", { name: "Continue" }).isEnabled()).toBe(false);
    expect(await stepButton(page, "Validate").isEnabled()).toBe(false);
    expect(app.sentOf("trust_host_key")).toHaveLength(1);
  });
});
