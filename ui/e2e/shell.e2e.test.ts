import { describe, expect, it } from "vitest";
import { appSuite } from "./support/app";
import { layoutShown } from "./support/page";

const suite = appSuite();

describe("granted shell operations", () => {
  it("the file dialog answers from the harness's queue and is recorded with its arguments", async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(app);
    await app.harness.call("harness_answer_file_dialogs", { answers: ["/tmp/key.pem", null] });
    const open = (title: string) =>
      page.evaluate(
        (t) =>
          window.__TARNWELL_IPC__!.invoke("dialog:open", { title: t, defaultPath: "/tmp", directory: false, multiple: false }),
        title,
      );
    expect(await open("Choose a key")).toBe("/tmp/key.pem");
    expect(await open("Choose again")).toBeNull();
    expect(await open("Nothing queued")).toBeNull();
    await app.harness.waitForRecords((r) => r.filter((x) => x.shell === "dialog_open").length === 3);
    expect(app.shellRecords("dialog_open").map((r) => [(r.args as { title: string }).title, r.answer])).toEqual([
      ["Choose a key", "/tmp/key.pem"],
      ["Choose again", null],
      ["Nothing queued", null],
    ]);
  });

  it("home folder and join work as in the window", async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(app);
    const home = await page.evaluate(() => window.__TARNWELL_IPC__!.invoke("path:resolve_directory", { directory: "home" }));
    expect(home).toBe(app.harness.home);
    const joined = await page.evaluate(() => window.__TARNWELL_IPC__!.invoke("path:join", { paths: ["/a", "b/../c", "d"] }));
    expect(joined).toBe("/a/c/d");
  });

  it("a drag region starts dragging, a double click toggles maximize, controls do neither", async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(app);
    const header = page.locator("main h1");
    await header.click();
    await page.getByRole("button", { name: "Change theme" }).click();
    await header.dblclick();
    await app.harness.waitForRecords((r) => r.some((x) => x.op === "window:toggle_maximize"));
    expect(app.shellRecords("window").map((r) => r.op)).toEqual([
      "window:start_dragging",
      "window:start_dragging",
      "window:toggle_maximize",
    ]);
  });

  it("a message dialog stays refused to the page", async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(app);
    const answer = await page.evaluate(() =>
      window.__TARNWELL_IPC__!.invoke("dialog:message", { message: "x" }).then(
        () => "allowed",
        (e) => String(e),
      ),
    );
    expect(answer).not.toBe("allowed");
  });
});
