import { describe, expect, it } from "vitest";
import { appSuite, type App } from "./support/app";
import { databaseOnBothServers, firstServer, progressTitle, saveProfiles, SqlSession } from "./support/clone";
import { cloneHeldInExport } from "./support/log";
import { layoutShown, toastTexts } from "./support/page";

const suite = appSuite();
const orders = databaseOnBothServers("quit");

async function requestClose(app: App, running: number) {
  for (let i = 0; i < running; i++) await app.harness.call("harness_fake_running", { id: `fake-${i}` });
  await app.harness.call("harness_close_main");
}

const dialog = (app: App) => app.page.getByRole("alertdialog");

describe("quit dialog", () => {
  it.each([
    [1, "A clone is still running. Quitting cancels it and"],
    [2, "2 clones are still running. Quitting cancels them and"],
  ])("asks with %i running", async (running, text) => {
    const app = await suite.open();
    await layoutShown(app);
    await requestClose(app, running);
    await expect.poll(() => dialog(app).textContent()).toContain("A clone is in progress");
    expect(await dialog(app).textContent()).toContain(text);
  });

  it("Escape closes it like Keep running and nothing reaches the back end", async () => {
    const app = await suite.open();
    await layoutShown(app);
    await requestClose(app, 1);
    await dialog(app).waitFor();
    await app.page.keyboard.press("Escape");
    await dialog(app).waitFor({ state: "detached" });
    await requestClose(app, 0);
    await dialog(app).waitFor();
    await app.page.getByRole("button", { name: "Keep running" }).click();
    await dialog(app).waitFor({ state: "detached" });
    expect(app.callsOf("confirm_quit")).toEqual([]);
  });

  it("a failed confirm_quit enables the buttons again; Escape does nothing while quitting", async () => {
    const app = await suite.open();
    await layoutShown(app);
    await requestClose(app, 1);
    await dialog(app).waitFor();
    // confirm_quit cannot fail on demand; its failure is injected while the call is held.
    app.fail("confirm_quit", { code: "internal", message: "Could not stop the clones" });
    app.hold("confirm_quit");
    const quit = app.page.getByRole("button", { name: "Cancel clone and quit" });
    await quit.click();
    await expect.poll(() => quit.isDisabled()).toBe(true);
    expect(await app.page.getByRole("button", { name: "Keep running" }).isDisabled()).toBe(true);
    await app.page.keyboard.press("Escape");
    expect(await dialog(app).isVisible()).toBe(true);
    app.release("confirm_quit");
    await expect.poll(() => toastTexts(app.page)).toContain("Could not stop the clones");
    await expect.poll(() => quit.isEnabled()).toBe(true);
    expect(await dialog(app).isVisible()).toBe(true);
  });

  it("Cancel clone and quit ends the harness with 0", async () => {
    const app = await suite.open();
    await layoutShown(app);
    await requestClose(app, 1);
    await dialog(app).waitFor();
    await app.page.getByRole("button", { name: "Cancel clone and quit" }).click();
    // The quit alone ends the process: its input stays open.
    expect(await app.harness.exitedWithin(30_000)).toBe(0);
    expect(app.harness.records.some((r) => r.event === "harness://left")).toBe(true);
    expect(app.harness.records.some((r) => r.shell === "window_closed")).toBe(true);
  });
});

describe("quit dialog and a clone that ends while it asks", () => {
  it("closes once no clone runs, and a close then quits at once", { timeout: 300_000 }, async () => {
    const app = await suite.open({ before: saveProfiles });
    const { page } = app;
    await layoutShown(app);
    const lock = new SqlSession(firstServer);
    try {
      await cloneHeldInExport(app, orders, "t", lock);
      await app.harness.call("harness_close_main");
      await expect.poll(() => dialog(app).textContent()).toContain("A clone is still running.");
      await lock.run("UNLOCK TABLES");
      await expect.poll(() => progressTitle(page).textContent(), { timeout: 120_000 }).toBe("Clone completed and verified");
      await dialog(app).waitFor({ state: "detached" });
    } finally {
      await lock.close();
    }
    expect(await page.getByRole("button", { name: "Cancel clone and quit" }).count()).toBe(0);
    expect(app.callsOf("confirm_quit")).toEqual([]);
    expect(app.harness.shellRecords("window_closed")).toEqual([]);
    // Nothing holds the close now: the harness may end before it answers.
    void app.harness.send("harness_close_main");
    expect(await app.harness.exitedWithin(30_000)).toBe(0);
    expect(app.harness.shellRecords("window_closed")).toHaveLength(1);
  });
});
