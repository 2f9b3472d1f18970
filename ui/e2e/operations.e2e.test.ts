import { describe, expect, it } from "vitest";
import { appSuite, type App } from "./support/app";
import { heading, layoutShown, toastTexts } from "./support/page";

const suite = appSuite();

function started(id: string, stage = "exporting") {
  return {
    operationId: id,
    insert: { sourceDatabase: `src_${id}`, destinationDatabase: `dst_${id}` },
    steps: [{ enterStage: stage, title: `Stage ${stage}` }],
  };
}

const card = (app: App) => app.page.getByTestId("running-card");

describe("running clones", () => {
  it("show the first clone's card, the badge and the count", async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(app);
    await app.report(started("a"));
    await expect.poll(() => card(app).textContent()).toContain("Clone in progress");
    expect(await card(app).textContent()).toContain("Exporting");
    expect(await page.getByTestId("status-line").textContent()).toBe("Working…");
    await app.report({
      operationId: "a",
      steps: [{ progress: "exporting", fraction: 0.42, bytesDone: 42, bytesTotal: 100, message: "Exporting" }],
    });
    await expect.poll(() => card(app).textContent()).toContain("Exporting · 42%");
    await app.report(started("b", "importing"));
    await app.report(started("c", "inspecting"));
    await expect.poll(() => card(app).textContent()).toContain("3 clones running");
    expect(await card(app).textContent()).toContain("Exporting · 42%");
    expect(await page.getByTestId("nav-badge").textContent()).toBe("3");
    await card(app).click();
    await expect.poll(() => heading(page)).toBe("Clone Database");
  });

  it("a finished clone gives one toast and leaves the card", async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(app);
    await app.report({ ...started("done"), steps: [...started("done").steps, { finish: "completed" }] });
    await expect.poll(() => toastTexts(page)).toEqual(["Clone completedsrc_done → dst_done"]);
    expect(await card(app).count()).toBe(0);
    expect(await page.getByTestId("status-line").textContent()).toBe("Idle");
  });

  it("a failed clone without summary tells the route and Details opens the history", async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(app);
    await app.report({
      operationId: "failing",
      insert: { sourceDatabase: "a", destinationDatabase: "b" },
      steps: [{ enterStage: "importing", title: "Importing" }, { finish: "failed" }],
    });
    await expect.poll(() => toastTexts(page)).toEqual(["Clone faileda → bDetails"]);
    await page.getByRole("button", { name: "Details" }).click();
    await expect.poll(() => heading(page)).toBe("Clone History");
  });

  it("events the back end sent before an answer reach the page before that answer", async () => {
    const app = await suite.open();
    await layoutShown(app);
    const lines = Array.from({ length: 20 }, (_, i) => `line ${i + 1}`);
    // The page itself plays the report, so its answer travels the way every answer does.
    const seen = await app.page.evaluate(async (messages) => {
      type Ipc = {
        invoke: (cmd: string, args: unknown) => Promise<unknown>;
        listen: (event: string, fn: (e: { payload: { message: string } }) => void) => Promise<() => Promise<void>>;
      };
      const ipc = (window as unknown as { __TARNWELL_IPC__: Ipc }).__TARNWELL_IPC__;
      const order: string[] = [];
      const unlisten = await ipc.listen("clone://log", (e) => order.push(e.payload.message));
      await ipc.invoke("harness_report", {
        operationId: "ordered",
        insert: { sourceDatabase: "crm", destinationDatabase: "crm_copy" },
        steps: messages.map((message) => ({ log: "info", message })),
      });
      order.push("answer");
      await unlisten();
      return order;
    }, lines);
    expect(seen).toEqual([...lines, "answer"]);
  });

  it("an event that arrives while active_operations is held survives its answer", async () => {
    const app = await suite.open({
      before: (a) => {
        a.hold("active_operations");
      },
    });
    await layoutShown(app);
    await app.report({
      operationId: "raced",
      insert: { sourceDatabase: "crm", destinationDatabase: "crm_copy" },
      steps: [{ progress: "importing", fraction: 0.5, message: "Importing rows" }],
    });
    await expect.poll(() => card(app).textContent()).toContain("Importing · 50%");
    // Running in the engine, so the real answer lists it with its stored row.
    await app.harness.call("harness_fake_running", { id: "raced" });
    app.release("active_operations");
    await expect.poll(() => app.callsOf("active_operations").length).toBe(1);
    const answer = app.callsOf("active_operations")[0].answer as { ok: boolean; value: Array<{ id: string }> };
    expect(answer.value.map((operation) => operation.id)).toEqual(["raced"]);
    expect(await card(app).textContent()).toContain("Importing · 50%");
    await app.harness.call("cancel_clone", { operationId: "raced" });
  });
});
