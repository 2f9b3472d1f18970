import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { appSuite } from "./support/app";
import { heading, layoutShown } from "./support/page";

const suite = appSuite();

describe("dashboard page", () => {
  it("with no history shows 0, —, —, — and the empty state", async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(page);
    await expect.poll(() => page.getByText("No clones yet").isVisible()).toBe(true);
    const values = await page.getByTestId("dashboard-figures").locator("dd").allTextContents();
    expect(values).toEqual(["0", "—", "—", "—"]);
    // The sum is of compressed dump files, not of the data cloned, and is named so.
    const labels = await page.getByTestId("dashboard-figures").locator("dt").allTextContents();
    expect(labels).toEqual(["Clones completed", "Success rate", "Exports (compressed)", "Last clone"]);
    expect(app.callsOf("list_history")[0].args).toEqual({ filter: { limit: 500 } });
  });

  it("a failed list_history shows the empty state, not an error", async () => {
    // The local store cannot be made to fail on demand from outside the harness.
    const app = await suite.open({ before: (a) => a.fail("list_history", { code: "storage", message: "disk I/O error" }) });
    const { page } = app;
    await layoutShown(page);
    await expect.poll(() => page.getByText("No clones yet").isVisible()).toBe(true);
    expect(await page.getByText("disk I/O error").count()).toBe(0);
  });
});

function played(id: string, steps: unknown[]) {
  return { operationId: id, insert: { sourceDatabase: `src_${id}`, destinationDatabase: `dst_${id}` }, steps };
}

const figures = (page: Page) => page.getByTestId("dashboard-figures").locator("dd").allTextContents();

describe("dashboard follows the clones", () => {
  it("reloads its figures and recent list whenever a clone finishes", async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(app);
    await page.getByText("No clones yet").waitFor();
    const mib = 1024 * 1024;
    for (const [id, finish, expected] of [
      ["a", { finish: "failed", exportSizeBytes: 7 * mib }, ["0", "0%", "—"]],
      ["b", { finish: "cancelled" }, ["0", "0%", "—"]],
      // A completed clone without an export size adds nothing to the data cloned.
      ["c", { finish: "completed" }, ["1", "33%", "—"]],
      ["d", { finish: "completed", exportSizeBytes: 3 * mib }, ["2", "50%", "3.0 MB"]],
    ] as const) {
      await app.report(played(id, [{ enterStage: "exporting", title: "Exporting" }, finish]));
      await expect.poll(() => figures(page).then((f) => f.slice(0, 3)), { message: id }).toEqual(expected);
    }
    expect((await figures(page))[3]).not.toBe("—");
    const recent = page.getByRole("button", { name: /^(Completed|Failed|Cancelled)/ });
    expect(await recent.count()).toBe(4);
    expect(await recent.first().textContent()).toContain("src_d (Source) → dst_d (Destination)");
    await recent.first().click();
    await expect.poll(() => heading(page)).toBe("Clone History");
    await expect.poll(() => page.getByRole("dialog").textContent()).toContain("src_d");
  });

  it("names one and two running clones in its heading and lists their cards", async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(app);
    const welcome = page.getByTestId("welcome-heading");
    expect(await welcome.textContent()).toBe("Clone with confidence");
    expect(await page.getByText("No clones are running.").isVisible()).toBe(true);
    await app.report(played("one", [{ enterStage: "exporting", title: "Exporting" }]));
    await expect.poll(() => welcome.textContent()).toBe("1 clone in progress");
    await app.report(played("two", [{ enterStage: "importing", title: "Importing" }]));
    await expect.poll(() => welcome.textContent()).toBe("2 clones in progress");
    const cards = page.locator("section", { hasText: "Active clones" }).getByRole("button", { name: /Step \d of 7/ });
    expect(await cards.count()).toBe(2);
    await app.report({ operationId: "one", steps: [{ finish: "completed" }] });
    await expect.poll(() => welcome.textContent()).toBe("1 clone in progress");
    // A card of a clone the wizard did not start opens its history detail.
    await cards.first().click();
    await expect.poll(() => heading(page)).toBe("Clone History");
    await expect.poll(() => page.getByRole("dialog").textContent()).toContain("src_two");
  });
});

describe("running clone rings while events arrive", () => {
  it("leave their arcs alone while the whole percent they show stays the same", async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(app);
    const progress = (fraction: number, message: string) => ({ progress: "importing", fraction, message });
    await app.report(played("busy", [{ enterStage: "importing", title: "Importing" }, progress(0.5, "Importing rows")]));
    const card = page.locator("section", { hasText: "Active clones" }).getByRole("button", { name: /Step \d of 7/ });
    await expect.poll(() => card.textContent()).toContain("50%");
    // Every arc on the page (the card's and the sidebar's) is watched from here on.
    await page.evaluate(() => {
      const w = window as unknown as { __arcChanges: string[] };
      w.__arcChanges = [];
      const observer = new MutationObserver((records) => {
        for (const r of records) w.__arcChanges.push(`${r.attributeName}=${(r.target as Element).getAttribute(r.attributeName!)}`);
      });
      for (const arc of document.querySelectorAll("[data-arc]")) observer.observe(arc, { attributes: true });
    });
    const burst = Array.from({ length: 40 }, (_, i) => progress(0.5 + (i + 1) / 10_000, "Importing rows"));
    // The last event's message tells that the burst has been drawn.
    await app.report({ operationId: "busy", steps: [...burst, progress(0.504, "Importing more rows")] });
    await expect.poll(() => card.textContent()).toContain("Importing more rows");
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
    expect(await card.textContent()).toContain("50%");
    expect(await page.evaluate(() => (window as unknown as { __arcChanges: string[] }).__arcChanges)).toEqual([]);

    // A new whole percent moves them.
    await app.report({ operationId: "busy", steps: [progress(0.51, "Importing more rows")] });
    await expect.poll(() => card.textContent()).toContain("51%");
    const changed = await page.evaluate(() => (window as unknown as { __arcChanges: string[] }).__arcChanges);
    expect(changed.some((c) => c.startsWith("stroke-dashoffset="))).toBe(true);
    await app.report({ operationId: "busy", steps: [{ finish: "completed" }] });
  });
});

describe("dashboard after the page loads again", () => {
  it("shows what it has not read yet as loading, never as none, while a clone runs", async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(app);
    await app.report(played("done", [{ enterStage: "exporting", title: "Exporting" }, { finish: "completed" }]));
    await app.report(played("runs", [{ enterStage: "importing", title: "Importing" }]));
    await app.harness.call("harness_fake_running", { id: "runs" });
    const welcome = page.getByTestId("welcome-heading");
    await expect.poll(() => welcome.textContent()).toBe("1 clone in progress");

    app.hold("list_history");
    app.hold("active_operations");
    await page.reload();
    await layoutShown(page);
    const active = page.locator("section", { hasText: "Active clones" });
    await active.getByText("Loading…").waitFor();
    expect(await page.getByText("No clones are running.").count()).toBe(0);
    expect(await figures(page)).toEqual(["", "", "", ""]);
    expect(await page.getByTestId("dashboard-figures").locator("dd[aria-busy=true]").count()).toBe(4);

    app.release("list_history");
    await expect.poll(() => figures(page).then((f) => f[0])).toBe("1");
    expect(await page.getByText("No clones are running.").count()).toBe(0);
    app.release("active_operations");
    await expect.poll(() => welcome.textContent()).toBe("1 clone in progress");
    expect(await active.getByRole("button", { name: /Step \d of 7/ }).count()).toBe(1);
    expect(await active.getByText("Loading…").count()).toBe(0);
    await app.harness.call("cancel_clone", { operationId: "runs" });
  });
});
