import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { appSuite } from "./support/app";
import { choose as pick, firstServer, saveProfiles, sql, uniqueName } from "./support/clone";
import { serviceEnv } from "./support/harness";
import { layoutShown, toastTexts } from "./support/page";
import { profileInput } from "./support/profiles";

const suite = appSuite();
const env = serviceEnv();

async function newEditor(page: Page) {
  await layoutShown(page);
  await page.keyboard.press("Control+2");
  await page.getByRole("button", { name: "New connection" }).first().click();
  await page.getByRole("dialog").waitFor();
}

async function choose(page: Page, label: string, option: string) {
  await page.getByLabel(label, { exact: true }).click();
  await page.getByRole("option", { name: option, exact: true }).click();
}

async function fillDirect(page: Page, name: string, password = env.MARIADB_PASSWORD) {
  await page.getByLabel("Profile name").fill(name);
  await page.getByLabel("MySQL host", { exact: true }).fill(env.MARIADB_HOST);
  await page.getByLabel("Port", { exact: true }).fill(env.MARIADB_PORT);
  await page.getByLabel("MySQL username").fill(env.MARIADB_USER);
  await page.getByLabel("MySQL password").fill(password);
}

async function rowAction(page: Page, name: string, action: string) {
  await page.getByRole("button", { name: `Actions for ${name}`, exact: true }).click();
  await page.getByRole("menuitem", { name: action }).click();
}

describe("profile editor checks", () => {
  it("refuses bad ports, time-outs and a remote Local host before anything is sent", async () => {
    const app = await suite.open();
    const { page } = app;
    await newEditor(page);
    await fillDirect(page, "Bad");
    for (const port of ["0", "65536", "22.5"]) {
      await page.getByLabel("Port", { exact: true }).fill(port);
      await page.getByRole("button", { name: "Create connection" }).click();
      await expect.poll(() => page.getByText("Port must be 1–65535").isVisible(), { message: port }).toBe(true);
    }
    await page.getByLabel("Port", { exact: true }).fill("3306");
    await page.getByLabel("Connection timeout (seconds)").fill("601");
    await page.getByRole("button", { name: "Create connection" }).click();
    await expect.poll(() => page.getByText("1–600 seconds").isVisible()).toBe(true);
    await page.getByLabel("Connection timeout (seconds)").fill("10");
    await choose(page, "Connection type", "Local");
    await page.getByLabel("MySQL host", { exact: true }).fill("192.168.1.5");
    await page.getByRole("button", { name: "Create connection" }).click();
    await expect
      .poll(() => page.getByText("Local connections must use 127.0.0.1, ::1, localhost or a socket").isVisible())
      .toBe(true);
    for (const host of ["[::1]", "127.10.0.1"]) {
      await page.getByLabel("MySQL host", { exact: true }).fill(host);
      await page.getByRole("button", { name: "Test MySQL" }).click();
      await expect.poll(() => app.callsOf("test_mysql_connection").length > 0, { message: host }).toBe(true);
      app.calls.length = 0;
    }
    expect(app.callsOf("save_profile")).toHaveLength(0);
  });

  it("a test's answer goes once a field it depends on is edited; an unknown host says why in words", async () => {
    const app = await suite.open();
    const { page } = app;
    await newEditor(page);
    await fillDirect(page, "Typo");
    const host = page.getByLabel("MySQL host", { exact: true });
    await host.fill("127.0.0.");
    await page.getByRole("button", { name: "Test MySQL" }).click();
    const failed = page.getByRole("alert").filter({ hasText: "MySQL connection failed" });
    await failed.waitFor();
    const text = (await failed.textContent()) ?? "";
    expect(text).toContain("Unknown server host '127.0.0.': ");
    expect(text).not.toMatch(/\(-?\d+\)/);
    await page.getByLabel("Profile name").fill("Typo fixed");
    expect(await failed.isVisible()).toBe(true);
    await host.fill(env.MARIADB_HOST);
    await failed.waitFor({ state: "hidden" });

    await page.getByRole("button", { name: "Test MySQL" }).click();
    const passed = page.getByTestId("mysql-test-result");
    await passed.waitFor();
    await page.getByLabel("Description").fill("notes");
    expect(await passed.isVisible()).toBe(true);
    await page.getByLabel("Port", { exact: true }).fill("3307");
    await passed.waitFor({ state: "hidden" });
  });

  it("an SSH error jumps to the SSH tab even with General errors; production turns Local", async () => {
    const app = await suite.open();
    const { page } = app;
    await newEditor(page);
    await choose(page, "Environment", "Production");
    await choose(page, "Connection type", "SSH Tunnel");
    await page.getByRole("button", { name: "Create connection" }).click();
    await expect.poll(() => page.getByRole("tab", { name: "SSH tunnel" }).getAttribute("aria-selected")).toBe("true");
    expect(await page.getByText("SSH host is required").isVisible()).toBe(true);
    await page.getByRole("tab", { name: "General" }).click();
    await choose(page, "Connection type", "Local");
    expect(await page.getByLabel("Environment").textContent()).toContain("Local");
    expect(await page.getByLabel("MySQL host", { exact: true }).inputValue()).toBe("127.0.0.1");
  });
});

describe("connections page", () => {
  it("creates, tests, searches, duplicates and deletes profiles against the real server", async () => {
    const app = await suite.open();
    const { page } = app;
    await newEditor(page);
    await fillDirect(page, "Source");
    await page.getByRole("button", { name: "Create connection" }).click();
    await expect.poll(() => toastTexts(page)).toContain("Connection createdSource");
    await rowAction(page, "Source", "Test MySQL connection");
    await expect.poll(() => toastTexts(page).then((t) => t.some((x) => x.startsWith("Source: connected")))).toBe(true);
    // The test servers are MariaDB, and are named so.
    await expect.poll(() => page.getByText(/^MariaDB \d/).count()).toBe(1);

    // A Local profile by the second server's socket, with no host.
    await page.getByRole("button", { name: "New connection" }).first().click();
    await page.getByLabel("Profile name").fill("Destination");
    await choose(page, "Connection type", "Local");
    await choose(page, "Environment", "Production");
    await page.getByLabel("Unix socket path (optional)").fill(env.MARIADB_TLS_SOCKET);
    await page.getByLabel("MySQL username").fill(env.MARIADB_USER);
    await page.getByLabel("MySQL password").fill(env.MARIADB_PASSWORD);
    await page.getByRole("button", { name: "Create connection" }).click();
    await expect.poll(() => toastTexts(page)).toContain("Connection createdDestination");
    expect(await page.getByText(`socket ${env.MARIADB_TLS_SOCKET}`).isVisible()).toBe(true);

    // The environment value matches whatever the case of the search.
    for (const text of ["prod", "Production"]) {
      await page.getByLabel("Search connections").fill(text);
      await expect.poll(() => page.locator("tbody tr").allTextContents(), { message: text }).toEqual([
        expect.stringContaining("Destination"),
      ]);
    }
    await page.getByLabel("Search connections").fill("nothing-here");
    await expect.poll(() => page.getByText("Nothing matches “nothing-here”.").isVisible()).toBe(true);
    await page.getByLabel("Search connections").fill("");

    await rowAction(page, "Source", "Duplicate");
    await expect.poll(() => page.locator("tbody tr").count()).toBe(3);
    // Confirming closes the dialog at once; the row goes only once the back end removed it.
    await rowAction(page, "Source", "Delete");
    const confirm = page.getByRole("alertdialog", { name: "Delete “Source”?" });
    app.hold("delete_profile");
    await confirm.getByRole("button", { name: "Delete connection" }).click();
    await expect.poll(() => app.sentOf("delete_profile").length).toBe(1);
    await confirm.waitFor({ state: "hidden" });
    expect(await page.locator("tbody tr").count()).toBe(3);
    app.release("delete_profile");
    await expect.poll(() => toastTexts(page)).toContain("Connection deletedSource");
    expect(app.callsOf("delete_profile")[0].answer.ok).toBe(true);
    await expect.poll(() => page.locator("tbody tr").count()).toBe(2);
  });

  it("keeps each row's status true: a test in the editor reaches the row, and its time moves on", async () => {
    const app = await suite.open({
      before: async (a) => {
        await a.page.clock.install();
        await a.harness.call("save_profile", { id: null, input: profileInput({ name: "Source" }) });
      },
    });
    const { page } = app;
    await layoutShown(page);
    await page.keyboard.press("Control+2");
    const status = page.locator("tbody tr", { hasText: "Source" }).locator("td").nth(4);
    await expect.poll(() => status.textContent()).toBe("Not tested");

    await rowAction(page, "Source", "Edit");
    const editor = page.getByRole("dialog");
    await editor.getByRole("button", { name: "Test MySQL" }).click();
    const connected = editor.getByText(/^Connected to MariaDB \d/);
    await connected.waitFor();
    // The server writes its product into its version: the page names it once.
    expect(await connected.textContent()).not.toMatch(/MariaDB.*MariaDB/i);
    await expect.poll(() => status.textContent()).toMatch(/^MariaDB \d.*just now$/);
    expect(await status.textContent()).not.toMatch(/MariaDB.*MariaDB/i);
    await editor.getByRole("button", { name: "Cancel" }).click();
    await editor.waitFor({ state: "hidden" });

    await page.clock.fastForward("03:00");
    await expect.poll(() => status.textContent()).toMatch(/^MariaDB \d.*3 min ago$/);
  });

  it("asks before closing the editor drops unsaved changes, by Cancel or by Escape", async () => {
    const app = await suite.open({
      before: (a) => a.harness.call("save_profile", { id: null, input: profileInput({ name: "Source" }) }),
    });
    const { page } = app;
    await layoutShown(page);
    await page.keyboard.press("Control+2");
    const editor = page.getByRole("dialog", { name: "Edit Source" });
    const ask = page.getByRole("alertdialog", { name: "Discard unsaved changes?" });
    const name = editor.getByLabel("Profile name");

    // Nothing changed: nothing to ask.
    await rowAction(page, "Source", "Edit");
    await editor.getByRole("button", { name: "Cancel" }).click();
    await editor.waitFor({ state: "hidden" });
    expect(await ask.count()).toBe(0);

    await rowAction(page, "Source", "Edit");
    await name.fill("Source renamed");
    for (const close of [() => page.keyboard.press("Escape"), () => editor.getByRole("button", { name: "Cancel" }).click()]) {
      await close();
      await ask.waitFor();
      await ask.getByRole("button", { name: "Keep editing" }).click();
      await ask.waitFor({ state: "hidden" });
      expect(await name.inputValue()).toBe("Source renamed");
    }
    await page.keyboard.press("Escape");
    await ask.getByRole("button", { name: "Discard changes" }).click();
    await editor.waitFor({ state: "hidden" });
    expect(app.sentOf("save_profile")).toEqual([]);
    await rowAction(page, "Source", "Edit");
    expect(await name.inputValue()).toBe("Source");
  });

  it("says a saved password is read from the keyring first, and names the keyring in its failure", async () => {
    const app = await suite.open({ before: saveProfiles });
    const { page } = app;
    await layoutShown(page);
    await page.keyboard.press("Control+2");
    const row = page.locator("tbody tr", { hasText: "Source" });
    // Held, the test stays where a keyring's unlock prompt would hold it.
    app.hold("test_mysql_connection");
    await rowAction(page, "Source", "Test MySQL connection");
    await expect.poll(() => row.locator("td").nth(4).textContent().then((t) => t?.trim())).toBe("Reading the keyring, then testing MySQL…");
    app.release("test_mysql_connection");
    await expect.poll(() => toastTexts(page).then((t) => t.some((x) => x.startsWith("Source: connected")))).toBe(true);

    app.hold("list_databases");
    await page.keyboard.press("Control+3");
    await pick(page, "Source connection", /^Source/);
    const picker = page.getByRole("combobox", { name: "Source database" });
    await expect.poll(() => picker.textContent()).toBe("Reading the keyring, then loading databases…");
    app.release("list_databases");
    await expect.poll(() => picker.textContent()).toBe("Choose a database");

    // A locked keyring whose prompt was dismissed: the real window's test brings it about; here
    // its answer stands in, as the harness's keyring cannot be locked from the page.
    const locked = {
      code: "credential_store",
      message: "Could not read from the secure credential store: the keyring that holds the secret is locked and was not unlocked.",
    };
    app.fail("test_mysql_connection", locked);
    app.fail("list_databases", locked);
    await page.getByRole("button", { name: "Reload databases" }).click();
    await page.getByRole("alert").filter({ hasText: "Credential store error" }).waitFor();
    expect(await page.getByText("Could not list databases").count()).toBe(0);
    await page.keyboard.press("Control+2");
    await rowAction(page, "Source", "Test MySQL connection");
    await expect.poll(() => toastTexts(page).then((t) => t.some((x) => x.startsWith("Source: credential store error")))).toBe(true);
    expect((await toastTexts(page)).filter((x) => x.includes("connection failed"))).toEqual([]);
  });

  it("keeps the order of an edit and a duplicate after a reload", async () => {
    // Letter case and accents do not count; "_" comes before the letters and "é" beside "e", as the
    // back end lists them.
    const app = await suite.open({
      before: async (a) => {
        for (const name of ["Zeta", "_scratch", "émile", "staging"]) {
          await a.harness.call("save_profile", { id: null, input: profileInput({ name }) });
        }
      },
    });
    const { page } = app;
    await layoutShown(page);
    await page.keyboard.press("Control+2");
    const names = () => page.locator("tbody tr td:first-child > div:first-child").allTextContents();
    await expect.poll(names).toEqual(["_scratch", "émile", "staging", "Zeta"]);

    await rowAction(page, "staging", "Duplicate");
    await expect.poll(() => names().then((n) => n.length)).toBe(5);
    await rowAction(page, "Zeta", "Edit");
    await page.getByLabel("Profile name").fill("Eva");
    await page.getByRole("button", { name: "Save changes" }).click();
    await page.getByRole("dialog").waitFor({ state: "hidden" });
    await expect.poll(names).toContain("Eva");
    const edited = await names();
    expect(edited).toEqual(["_scratch", "émile", "Eva", "staging", "staging (copy)"]);

    await page.reload();
    await layoutShown(page);
    await page.keyboard.press("Control+2");
    await expect.poll(names).toHaveLength(5);
    expect(await names()).toEqual(edited);
  });

  it("a delete the back end refuses closes the confirmation and ends in the error toast; the row stays", async () => {
    const app = await suite.open({ before: saveProfiles });
    const { page } = app;
    await layoutShown(app);
    await page.keyboard.press("Control+2");
    await rowAction(page, "Source", "Delete");
    const confirm = page.getByRole("alertdialog", { name: "Delete “Source”?" });
    await confirm.waitFor();
    // Gone behind the page's back, so the back end answers that it has no such profile.
    const listed = await app.harness.call<Array<{ id: string; name: string }>>("list_profiles");
    await app.harness.call("delete_profile", { id: listed.find((p) => p.name === "Source")!.id });
    await confirm.getByRole("button", { name: "Delete connection" }).click();
    await confirm.waitFor({ state: "hidden" });
    await expect.poll(() => toastTexts(page)).toContainEqual(expect.stringMatching(/^Could not deleteConnection profile not found/));
    expect(app.callsOf("delete_profile")[0].answer.ok).toBe(false);
    expect(await page.locator("tbody tr", { hasText: "Source" }).count()).toBe(1);
  });

  it("a wrong password fails with a copyable error toast", async () => {
    const app = await suite.open({ clipboard: true });
    const { page } = app;
    await newEditor(page);
    await fillDirect(page, "Wrong", "not-the-password");
    await page.getByRole("button", { name: "Create connection" }).click();
    await rowAction(page, "Wrong", "Test MySQL connection");
    const toast = page.locator("[data-sonner-toast]", { hasText: "Wrong: connection failed" });
    await toast.waitFor();
    await toast.getByRole("button", { name: "Copy" }).click();
    await expect.poll(() => toastTexts(page)).toContain("Error details copied");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toMatch(/^\[mysql_auth\] /);
  });

  it("the saved password goes out as clear, set and keep", async () => {
    const app = await suite.open();
    const { page } = app;
    await newEditor(page);
    await fillDirect(page, "Secrets");
    await page.getByRole("button", { name: "Create connection" }).click();
    await expect.poll(() => app.callsOf("save_profile").length).toBe(1);
    const secretOf = (i: number) =>
      (app.callsOf("save_profile")[i].args as { input: { mysqlPassword: { action: string } } }).input.mysqlPassword.action;
    expect(secretOf(0)).toBe("set");
    for (const [step, expected] of [
      ["remove", "clear"],
      ["type", "set"],
      ["type-and-empty", "keep"],
    ] as const) {
      await page.locator("tbody tr", { hasText: "Secrets" }).dblclick();
      await page.getByRole("dialog").waitFor();
      if (step === "remove") await page.getByRole("button", { name: "Remove saved secret" }).click();
      if (step === "type") await page.getByLabel("MySQL password").fill("another");
      if (step === "type-and-empty") {
        await page.getByLabel("MySQL password").fill("x");
        await page.getByLabel("MySQL password").fill("");
      }
      const before = app.callsOf("save_profile").length;
      await page.getByRole("button", { name: "Save changes" }).click();
      await expect.poll(() => app.callsOf("save_profile").length).toBe(before + 1);
      expect(secretOf(before), step).toBe(expected);
      await page.getByRole("dialog").waitFor({ state: "hidden" });
    }
  });
});

describe("connection status in the list", () => {
  const status = (page: Page, name: string) => page.locator("tbody tr", { hasText: name }).getByRole("img").locator("..");

  it("shows a test made in the editor before the profile existed", async () => {
    const app = await suite.open();
    const { page } = app;
    await newEditor(page);
    await fillDirect(page, "Tested first");
    await page.getByRole("button", { name: "Test MySQL" }).click();
    await page.getByRole("dialog").getByText(/^Connected to MariaDB /).waitFor();
    await page.getByRole("button", { name: "Create connection" }).click();
    await expect.poll(() => toastTexts(page)).toContain("Connection createdTested first");
    await expect.poll(() => status(page, "Tested first").textContent()).toMatch(/^MariaDB \d/);
    const [profile] = await app.harness.call<Array<{ lastTestOk: boolean | null }>>("list_profiles");
    expect(profile.lastTestOk).toBe(true);
  });

  it("shows the test a listing of the profile's databases made since the list was read", async () => {
    const app = await suite.open({ before: saveProfiles });
    const { page } = app;
    await layoutShown(page);
    await page.keyboard.press("Control+2");
    await expect.poll(() => status(page, "Source").textContent()).toBe("Not tested");
    await page.keyboard.press("Control+3");
    await pick(page, "Source connection", /^Source/);
    await expect.poll(() => app.callsOf("list_databases").some((call) => call.answer?.ok)).toBe(true);
    await page.keyboard.press("Control+2");
    await expect.poll(() => status(page, "Source").textContent()).toMatch(/^MariaDB \d/);
  });
});

describe("path fields and editor requests", () => {
  it("the key file field opens the picker in ~/.ssh, takes a chosen path and keeps it when dismissed", async () => {
    const app = await suite.open();
    const { page } = app;
    await newEditor(page);
    await choose(page, "Connection type", "SSH Tunnel");
    await page.getByRole("tab", { name: "SSH tunnel" }).click();
    await choose(page, "Authentication", "Private key file");
    const keyPath = join(app.harness.home, ".ssh", "id_test");
    await app.harness.call("harness_answer_file_dialogs", { answers: [keyPath, null, null] });
    const field = page.getByLabel("Private key file", { exact: true });
    const chooseFile = page.getByRole("button", { name: "Choose file" });
    await chooseFile.click();
    await expect.poll(() => field.inputValue()).toBe(keyPath);
    // Dismissed twice: the second panel starts at the path the first dismissal kept.
    for (const times of [2, 3]) {
      await chooseFile.click();
      await expect.poll(() => app.callsOf("dialog:open").length).toBe(times);
    }
    expect(await field.inputValue()).toBe(keyPath);
    const opened = { title: "Choose SSH private key", directory: false, multiple: false };
    expect(app.shellRecords("dialog_open").map((r) => r.args)).toEqual([
      { ...opened, defaultPath: join(app.harness.home, ".ssh") },
      { ...opened, defaultPath: keyPath },
      { ...opened, defaultPath: keyPath },
    ]);
  });

  it("opens one editor per new-connection request, and none again on returning", async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(app);
    await page.getByRole("button", { name: "Connection", exact: true }).click();
    await page.getByRole("dialog", { name: "New connection" }).waitFor();
    expect(await page.getByRole("dialog").count()).toBe(1);
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "hidden" });
    await page.keyboard.press("Control+1");
    await page.keyboard.press("Control+2");
    await page.getByText("No connections yet").waitFor();
    expect(await page.getByRole("dialog").count()).toBe(0);
    // The menu's request while the page is shown opens it once more.
    await app.menu("new_connection");
    await page.getByRole("dialog", { name: "New connection" }).waitFor();
    expect(await page.getByRole("dialog").count()).toBe(1);
  });
});

describe("database browser and locality check", () => {
  it("lists the server's databases, filters them in any case and keeps the list while refreshing", async () => {
    const tag = uniqueName("browse");
    sql(firstServer, `CREATE DATABASE ${tag}_alpha; CREATE TABLE ${tag}_alpha.t (id INT); CREATE DATABASE ${tag}_beta`);
    try {
      const app = await suite.open({ before: saveProfiles });
      const { page } = app;
      await layoutShown(app);
      await page.keyboard.press("Control+2");
      await rowAction(page, "Source", "Browse databases");
      const dialog = page.getByRole("dialog", { name: "Databases on Source" });
      const names = () => dialog.locator("tbody tr td:first-child").allTextContents();
      await expect.poll(names).toEqual(expect.arrayContaining([`${tag}_alpha`, `${tag}_beta`]));
      await dialog.getByLabel("Filter databases").fill(`${tag.toUpperCase()}_AL`);
      await expect.poll(() => dialog.locator("tbody tr").allTextContents()).toEqual([expect.stringMatching(new RegExp(`^${tag}_alpha1`))]);

      // The old list stays until the new one arrives.
      await dialog.getByLabel("Filter databases").fill(tag);
      sql(firstServer, `CREATE DATABASE ${tag}_gamma`);
      app.hold("list_databases");
      await dialog.getByRole("button", { name: "Refresh" }).click();
      await expect.poll(() => app.sentOf("list_databases").length).toBe(2);
      expect(await dialog.getByRole("button", { name: "Refresh" }).isDisabled()).toBe(true);
      expect(await names()).toEqual([`${tag}_alpha`, `${tag}_beta`]);
      app.release("list_databases");
      await expect.poll(names).toEqual([`${tag}_alpha`, `${tag}_beta`, `${tag}_gamma`]);
    } finally {
      sql(firstServer, `DROP DATABASE IF EXISTS ${tag}_alpha; DROP DATABASE IF EXISTS ${tag}_beta; DROP DATABASE IF EXISTS ${tag}_gamma`);
    }
  });

  it("shows a refused login inside the browser dialog, which stays open", async () => {
    const app = await suite.open();
    const { page } = app;
    await newEditor(page);
    await fillDirect(page, "Wrong", "not-the-password");
    await page.getByRole("button", { name: "Create connection" }).click();
    await rowAction(page, "Wrong", "Browse databases");
    const dialog = page.getByRole("dialog", { name: "Databases on Wrong" });
    await expect.poll(() => dialog.getByRole("alert").textContent()).toContain("Could not list databases");
    expect(await dialog.getByRole("alert").textContent()).toContain("Access denied");
    expect(await dialog.locator("tbody tr").count()).toBe(0);
  });

  it("verifies the socket profile as local and the TCP profile as remote, as the back end reports", async () => {
    const app = await suite.open({ before: saveProfiles });
    const { page } = app;
    await layoutShown(app);
    await page.keyboard.press("Control+2");
    for (const [name, local] of [
      ["Destination", true],
      ["Source", false],
    ] as const) {
      const before = app.callsOf("verify_profile_locality").length;
      await rowAction(page, name, "Verify local identity");
      const dialog = page.getByRole("dialog", { name: `Local identity check — ${name}` });
      await expect.poll(() => app.callsOf("verify_profile_locality").length).toBe(before + 1);
      const answer = app.callsOf("verify_profile_locality")[before].answer;
      expect(answer.ok, name).toBe(true);
      const report = (answer as { value: { verifiedLocal: boolean; summary: string; evidence: Array<{ ok: boolean }> } }).value;
      expect(report.verifiedLocal, name).toBe(local);
      await expect.poll(() => dialog.textContent()).toContain(report.summary);
      expect(await dialog.locator(local ? "svg.lucide-shield-check" : "svg.lucide-shield-off").count(), name).toBe(1);
      expect(await dialog.getByLabel("Confirmed", { exact: true }).count(), name).toBe(report.evidence.filter((e) => e.ok).length);
      expect(await dialog.getByLabel("Not confirmed").count(), name).toBe(report.evidence.filter((e) => !e.ok).length);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "hidden" });
    }
  });
});
