import { existsSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { appSuite, type App } from "./support/app";
import {
  confirmReplacement,
  databaseOnBothServers,
  firstServer,
  progressTitle,
  saveProfiles,
  secondServer,
  SqlSession,
  sourceSummary,
  sql,
  tableCounts,
  uniqueName,
  validatePlan,
} from "./support/clone";
import { cancelRunningClone, cloneHeldInExport } from "./support/log";
import { expectOneMonospaceFace, layoutShown, narrowestWindow, sidewaysOverflow, toastTexts } from "./support/page";

const suite = appSuite();
const big = uniqueName("big");
const small = databaseOnBothServers("small");

beforeAll(() => {
  sql(
    firstServer,
    `CREATE DATABASE \`${big}\`;
     CREATE TABLE \`${big}\`.events (id INT PRIMARY KEY, payload VARCHAR(200)) ENGINE=InnoDB;
     INSERT INTO \`${big}\`.events SELECT seq, REPEAT(MD5(seq), 6) FROM \`${big}\`.seq_1_to_20000;`,
  );
  sql(
    secondServer,
    `CREATE DATABASE \`${big}\`;
     CREATE TABLE \`${big}\`.kept (id INT PRIMARY KEY) ENGINE=InnoDB;
     INSERT INTO \`${big}\`.kept VALUES (1), (2);`,
  );
});

afterAll(() => {
  for (const socket of [firstServer, secondServer]) sql(socket, `DROP DATABASE IF EXISTS \`${big}\``);
});

describe("clone progress view", () => {
  it("cancels a clone while it exports: the destination stays as it was", { timeout: 300_000 }, async () => {
    const app = await suite.open({ before: saveProfiles });
    const { page } = app;
    const operationId = () => {
      const started = app.callsOf("start_clone")[0]?.answer;
      if (!started?.ok) throw new Error("start_clone did not answer with an id");
      return started.value as string;
    };
    // The operation's own folder under the system temporary folder (no export folder is set).
    const workFolder = () => join(app.harness.home, "tmp", "tarnwell", operationId());
    await layoutShown(app);
    await page.keyboard.press("Control+3");
    await validatePlan(page, big);
    // The table's write lock keeps the dump tool waiting on its first read, so the clone stays in
    // its export for as long as the test needs, however fast or slow the machine is.
    const lock = new SqlSession(firstServer);
    try {
      await lock.run(`LOCK TABLES \`${big}\`.events WRITE`);
      await confirmReplacement(page, big);
      const exporting = page.getByRole("list", { name: "Clone stages" }).getByRole("listitem").nth(2);
      await expect.poll(() => exporting.getAttribute("data-mark"), { timeout: 60_000 }).toBe("current");
      expect(await progressTitle(page).textContent()).toBe("Exporting");
      // The run announces the stage before it makes the folder.
      await expect.poll(() => existsSync(workFolder())).toBe(true);

      // While the dump tool waits for the lock the export reports nothing more, and the ring
      // and the card show the share the back end sends, never one of their own from the table
      // counters (one table started of one would read 100 %).
      await expect
        .poll(
          () =>
            sql(
              firstServer,
              `SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '${big}' AND STATE = 'Waiting for table metadata lock'`,
            )[0],
          { timeout: 60_000 },
        )
        .toBe("1");
      await app.report({
        operationId: operationId(),
        steps: [
          {
            progress: "exporting",
            fraction: 0.45,
            bytesDone: 4_500_000,
            bytesTotal: 10_000_000,
            itemsDone: 1,
            itemsTotal: 1,
            message: "Exporting `events` (4.3 MB written)",
          },
        ],
      });
      const ring = page.getByRole("main").getByRole("progressbar");
      await expect.poll(() => ring.getAttribute("aria-valuenow")).toBe("45");
      expect(await ring.textContent()).toContain("45%");
      await expect.poll(() => page.getByTestId("running-card").textContent()).toContain("Exporting · 45%");

      await page.getByRole("button", { name: "Cancel", exact: true }).click();
      const dialog = page.getByRole("alertdialog", { name: "Cancel this clone?" });
      expect(await dialog.getByText("The export is stopped and temporary files are removed. The destination has not been modified.").isVisible()).toBe(true);
      await dialog.getByRole("button", { name: "Cancel clone" }).click();
      await expect.poll(() => toastTexts(page)).toContain("Cancelling…Stopping subprocesses and recording the operation state.");
      await dialog.waitFor({ state: "hidden" });
      await expect.poll(() => progressTitle(page).textContent(), { timeout: 60_000 }).toBe("Clone cancelled");
    } finally {
      await lock.close();
    }
    expect(await page.getByRole("alert").filter({ hasText: "The clone was cancelled" }).isVisible()).toBe(true);
    expect(await page.getByRole("button", { name: "Cancel", exact: true }).count()).toBe(0);
    expect(app.callsOf("cancel_clone")).toHaveLength(1);

    // Nothing of the destination was touched, and the export's working folder is gone.
    expect(tableCounts(secondServer, big)).toEqual(["kept:2"]);
    expect(existsSync(workFolder())).toBe(false);
  });

  // Without GL every change on screen is painted by the processor: motion that changes at every
  // frame, or a blur that is painted again under each change, keeps the page's process busy for
  // as long as the clone runs.
  it("moves only in a few steps a second while it runs, and blurs nothing", { timeout: 300_000 }, async () => {
    const app = await suite.open({ before: saveProfiles });
    const { page } = app;
    await layoutShown(app);
    const lock = new SqlSession(firstServer);
    try {
      await cloneHeldInExport(app, big, "events", lock);
      // No endless CSS animation: the engine would service it at every frame, stepped or not.
      const endless = await page.evaluate(() =>
        document
          .getAnimations()
          .filter((a) => a.effect?.getTiming().iterations === Infinity)
          .map((a) => (a as CSSAnimation).animationName),
      );
      expect(endless).toEqual([]);
      // The page's own timer steps the spinners and the flowing line instead.
      const moved = (selector: string, property: "transform" | "strokeDashoffset") =>
        page.evaluate(
          ([s, p]) => [...document.querySelectorAll<SVGElement>(s)].map((e) => e.style[p as "transform"]),
          [selector, property] as const,
        );
      await expect.poll(() => moved(".animate-spin", "transform").then((t) => t.length > 0 && t.every((v) => v.startsWith("rotate(")))).toBe(true);
      await expect.poll(() => moved(".animate-flow", "strokeDashoffset").then((o) => o.length > 0 && o.some((v) => v !== "" && v !== "0px"))).toBe(true);
      const blurred = await page.evaluate(() =>
        [...document.querySelectorAll("*")].filter((e) => /blur/.test(getComputedStyle(e).filter + getComputedStyle(e).backdropFilter)).length,
      );
      expect(blurred).toBe(0);
      await cancelRunningClone(page);
    } finally {
      await lock.close();
    }
  });
});

describe("cancel dialog of a clone that ends while it asks", () => {
  const cancelDialog = (page: Page) => page.getByRole("alertdialog", { name: "Cancel this clone?" });

  // A clone held in its export while the user opens the cancel dialog and does `asked` in it,
  // then let through to its end; returns once the dialog has gone.
  async function completesWhileAsked(asked: (app: App) => Promise<void>): Promise<{ app: App; id: string }> {
    const app = await suite.open({ before: saveProfiles });
    const { page } = app;
    await layoutShown(app);
    const lock = new SqlSession(firstServer);
    try {
      const id = await cloneHeldInExport(app, small, "t", lock);
      await page.getByRole("button", { name: "Cancel", exact: true }).click();
      await cancelDialog(page).waitFor();
      await asked(app);
      await lock.run("UNLOCK TABLES");
      await expect.poll(() => progressTitle(page).textContent(), { timeout: 120_000 }).toBe("Clone completed and verified");
      await cancelDialog(page).waitFor({ state: "detached" });
      return { app, id };
    } finally {
      await lock.close();
    }
  }

  it("closes when the clone completes, and offers nothing to cancel", { timeout: 300_000 }, async () => {
    const { app, id } = await completesWhileAsked(async () => undefined);
    const { page } = app;
    expect(await page.getByRole("button", { name: "Cancel clone" }).count()).toBe(0);
    expect(await page.getByRole("button", { name: "Cancel", exact: true }).count()).toBe(0);
    expect(app.sentOf("cancel_clone")).toEqual([]);
    const { operation } = await app.harness.call<{ operation: { sourceEndpoint: string } }>("get_operation", { operationId: id });
    const progress = page.getByTestId("clone-progress");
    await expectOneMonospaceFace(page, [
      progress.getByText(small, { exact: true }).first(),
      progress.getByText(operation.sourceEndpoint, { exact: true }).first(),
      progress.getByText(/^SHA-256/).locator("span"),
    ]);
  });

  it("a cancel that reaches the back end after the clone completed tells nothing of it", { timeout: 300_000 }, async () => {
    const { app, id } = await completesWhileAsked(async (asking) => {
      asking.hold("cancel_clone");
      await cancelDialog(asking.page).getByRole("button", { name: "Cancel clone" }).click();
      await expect.poll(() => asking.sentOf("cancel_clone").length).toBe(1);
    });
    app.release("cancel_clone");
    await expect.poll(() => app.callsOf("cancel_clone").length).toBe(1);
    expect(app.callsOf("cancel_clone")[0].answer).toEqual({
      ok: false,
      error: expect.objectContaining({ code: "not_found" }),
    });
    // An event played after that answer reaches the page after it: by then the page has
    // handled the refusal.
    await app.report({ operationId: id, steps: [{ log: "info", message: "after the refusal" }] });
    await app.page.getByTestId("activity").getByText("after the refusal").waitFor();
    expect((await toastTexts(app.page)).filter((text) => text.includes("not running"))).toEqual([]);
  });
});

describe("cancel dialog of a clone that moves on while it asks", () => {
  const untouchedText = "The export is stopped and temporary files are removed. The destination has not been modified.";

  // A clone held in its export, with the cancel dialog open on the export's text, whose run then
  // stops where it first changes the destination (held on the destination's table) once
  // `source` lets the export through.
  async function askedInExport(
    run: (app: App, dialog: Locator, source: SqlSession) => Promise<void>,
  ): Promise<void> {
    const app = await suite.open({ before: saveProfiles });
    const { page } = app;
    await layoutShown(app);
    const source = new SqlSession(firstServer);
    const destination = new SqlSession(secondServer);
    try {
      await destination.run(`LOCK TABLES \`${small}\`.t READ`);
      await cloneHeldInExport(app, small, "t", source);
      await page.getByRole("button", { name: "Cancel", exact: true }).click();
      const dialog = page.getByRole("alertdialog", { name: "Cancel this clone?" });
      await dialog.getByText(untouchedText).waitFor();
      await run(app, dialog, source);
      await expect.poll(() => progressTitle(page).textContent(), { timeout: 120_000 }).toBe("Clone cancelled");
    } finally {
      await source.close();
      await destination.close();
    }
  }

  const sentPhases = (app: App) => app.callsOf("cancel_clone").map((call) => [(call.args as { confirmedPhase: string }).confirmedPhase, call.answer]);

  it("tells the phase the clone is in, and a click on the destination's text cancels it there", { timeout: 300_000 }, async () => {
    await askedInExport(async (app, dialog, source) => {
      await source.run("UNLOCK TABLES");
      await dialog.getByText(/^The destination phase has started\./).waitFor({ timeout: 120_000 });
      expect(await dialog.getByText(untouchedText).count()).toBe(0);
      await dialog.getByRole("alert").getByText("The clone has begun to change the destination since you opened this question.").waitFor();
      // The user agreed to the text on screen, which is the destination's: that is what is sent,
      // and the back end stops the clone where it waits on the destination.
      await dialog.getByRole("button", { name: "Cancel clone" }).click();
      await expect.poll(() => sentPhases(app)).toEqual([["destination", { ok: true, value: null }]]);
    });
  });

  it("a cancel confirmed for the export that reaches the clone in the destination leaves it running and asks on the destination's terms", { timeout: 300_000 }, async () => {
    await askedInExport(async (app, dialog, source) => {
      // The request leaves on the export's terms and reaches the back end only once the clone
      // has begun on the destination.
      app.hold("cancel_clone");
      await dialog.getByRole("button", { name: "Cancel clone" }).click();
      await expect.poll(() => app.sentOf("cancel_clone").length).toBe(1);
      await source.run("UNLOCK TABLES");
      await expect.poll(() => progressTitle(app.page).textContent(), { timeout: 120_000 }).toBe("Preparing destination");
      app.release("cancel_clone");
      await expect.poll(() => sentPhases(app)).toEqual([["export", { ok: false, error: expect.objectContaining({ code: "conflict" }) }]]);
      await dialog.getByText(/^The destination phase has started\./).waitFor();
      expect(await progressTitle(app.page).textContent()).toBe("Preparing destination");
      expect((await toastTexts(app.page)).filter((text) => text.startsWith("Cancelling"))).toEqual([]);

      await dialog.getByRole("button", { name: "Cancel clone" }).click();
      await expect.poll(() => sentPhases(app).slice(1)).toEqual([["destination", { ok: true, value: null }]]);
    });
  });
});

describe("progress of a clone whose server does not answer", () => {
  it("says it waits for the server and shows no rate once the export's events stop", { timeout: 300_000 }, async () => {
    const app = await suite.open({ before: saveProfiles });
    const { page } = app;
    await layoutShown(app);
    const lock = new SqlSession(firstServer);
    try {
      // The dump tool waits on the lock, so the export sends nothing more for as long as it holds.
      await cloneHeldInExport(app, big, "events", lock);
      const message = page.getByTestId("progress-message");
      await expect.poll(() => message.textContent(), { timeout: 60_000 }).toMatch(/^Waiting for the source server: no progress for \d+s$/);
      const throughput = page.getByTestId("clone-progress").locator(".surface", { hasText: /^Throughput/ });
      expect(await throughput.textContent()).toBe("Throughput—waiting for the server");
      await cancelRunningClone(page);
    } finally {
      await lock.close();
    }
  });
});

describe("result of a clone with compression off", () => {
  it("says the export is uncompressed, and the dashboard does not count it as compressed", { timeout: 300_000 }, async () => {
    const app = await suite.open({
      before: async (opened) => {
        await saveProfiles(opened);
        const settings = await opened.harness.call<Record<string, unknown>>("get_settings");
        await opened.harness.call("update_settings", { settings: { ...settings, compressExports: false } });
      },
    });
    const { page } = app;
    await layoutShown(app);
    await page.keyboard.press("Control+3");
    await validatePlan(page, small);
    await confirmReplacement(page, small);
    await expect.poll(() => progressTitle(page).textContent(), { timeout: 120_000 }).toBe("Clone completed and verified");
    const size = page.getByTestId("clone-progress").locator(".surface", { hasText: /^Export size/ });
    expect(await size.textContent()).toMatch(/uncompressed, checksummed$/);
    await page.keyboard.press("Control+1");
    const figures = page.getByTestId("dashboard-figures");
    await figures.getByText("Exports on disk").waitFor();
    expect(await figures.getByText("Exports (compressed)").count()).toBe(0);
  });
});

describe("progress view layout at the window's minimum width", () => {
  // The number of lines the progress message is laid out in.
  const messageLines = (page: Page) =>
    page.getByTestId("progress-message").evaluate((p) => {
      const range = document.createRange();
      range.selectNodeContents(p);
      return new Set(Array.from(range.getClientRects(), (r) => Math.round(r.top))).size;
    });

  // Where the element lies in the page's content, whatever the page is scrolled to: Chromium
  // keeps what is shown in place when content above grows, which the window's engine does not.
  const placeInPage = (target: Locator) =>
    target.evaluate((element) => {
      const scroller = document.querySelector("[data-page]")!;
      const box = element.getBoundingClientRect();
      const origin = scroller.getBoundingClientRect();
      return { x: box.left - origin.left + scroller.scrollLeft, y: box.top - origin.top + scroller.scrollTop };
    });

  it("keeps the Cancel button in place when the message wraps, and never scrolls sideways", { timeout: 300_000 }, async () => {
    const app = await suite.open({ before: saveProfiles });
    const { page } = app;
    await page.setViewportSize(narrowestWindow);
    await layoutShown(app);
    const lock = new SqlSession(firstServer);
    try {
      const id = await cloneHeldInExport(app, small, "t", lock);
      const cancel = page.getByRole("button", { name: "Cancel", exact: true });
      const spots: Array<{ x: number; y: number }> = [];
      for (const [message, lines] of [
        ["Exporting `t`", 1],
        ["Exporting table `customer_order_line_items` (12 of 48), 1.2 GB read so far", 2],
      ] as const) {
        await app.report({ operationId: id, steps: [{ progress: "exporting", message, fraction: 0.25 }] });
        await expect.poll(() => page.getByTestId("progress-message").textContent()).toBe(message);
        expect(await messageLines(page), message).toBe(lines);
        spots.push(await placeInPage(cancel));
        expect(await sidewaysOverflow(page), message).toEqual({ document: 0, page: 0 });
      }
      expect(spots[1]).toEqual(spots[0]);
      await cancelRunningClone(page);
      expect(await sidewaysOverflow(page)).toEqual({ document: 0, page: 0 });
    } finally {
      await lock.close();
    }
  });
});

describe("progress view after the page restarts", () => {
  // Whole seconds of a shown stage time ("850 ms", "4s", "1m 2s").
  const seconds = (text: string | null) => {
    const m = /^(?:(\d+)m )?(\d+)s$/.exec(text ?? "");
    if (m) return Number(m[1] ?? 0) * 60 + Number(m[2]);
    return /^\d+ ms$/.test(text ?? "") ? 0 : null;
  };

  it("shows each stage's time from the back end's record, not from when the page heard of it", async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(app);
    const id = "restarted-run";
    await app.report({
      operationId: id,
      insert: { sourceDatabase: "crm", destinationDatabase: "crm_copy" },
      steps: [
        { enterStage: "connecting", title: "Connecting" },
        { enterStage: "inspecting", title: "Inspecting" },
        { enterStage: "exporting", title: "Exporting" },
      ],
    });
    const entered = Date.now();
    await app.harness.call("harness_fake_running", { id });
    // A gap the record has seen and the restarted page has not: the stage's time covers it.
    const gap = 3;
    await new Promise((resolve) => setTimeout(resolve, gap * 1000));

    // The shell's reload of a page whose process ended.
    await page.goto(`${app.origin}/?restarted`);
    await expect.poll(() => progressTitle(page).textContent()).toBe("Exporting");
    const stages = page.getByRole("list", { name: "Clone stages" }).getByRole("listitem");
    const timeOf = (i: number) => stages.nth(i).locator("span").last().textContent();
    for (const i of [0, 1]) expect(seconds(await timeOf(i)), `stage ${i}`).not.toBeNull();
    // An event of the running stage opens no new time for it.
    await app.report({ operationId: id, steps: [{ progress: "exporting", message: "Exporting `t`", fraction: 0.5 }] });
    await expect.poll(() => page.getByTestId("progress-message").textContent()).toBe("Exporting `t`");
    const shown = seconds(await timeOf(2));
    expect(shown).not.toBeNull();
    expect(shown!).toBeGreaterThanOrEqual(gap);
    expect(shown!).toBeLessThanOrEqual(Math.ceil((Date.now() - entered) / 1000) + 1);
    await app.harness.call("cancel_clone", { operationId: id });
  });

  it("shows the running stage's latest figures from the back end, not a page that starts over", async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(app);
    const id = "restarted-import";
    await app.report({
      operationId: id,
      insert: { sourceDatabase: "crm", destinationDatabase: "crm_copy" },
      steps: [
        { enterStage: "exporting", title: "Exporting" },
        { enterStage: "importing", title: "Importing into destination" },
      ],
    });
    await app.harness.call("harness_fake_running", { id });
    await app.report({
      operationId: id,
      steps: [{ progress: "importing", message: "Importing `events`", fraction: 0.5, bytesDone: 2_000_000, bytesTotal: 4_000_000 }],
    });

    await page.goto(`${app.origin}/?restarted`);
    await expect.poll(() => progressTitle(page).textContent()).toBe("Importing");
    await expect.poll(() => page.getByTestId("progress-message").textContent()).toBe("Importing `events`");
    const read = page.getByTestId("clone-progress").locator(".surface", { hasText: /^Export read/ });
    expect(await read.textContent()).toBe("Export read1.9 MBof 3.8 MB");
    await app.harness.call("cancel_clone", { operationId: id });
  });
});

describe("stage times of a clone the page watched", () => {
  // The shown form of a duration, as the page writes it.
  const shown = (ms: number) => {
    if (ms < 1000) return `${ms} ms`;
    const s = Math.round(ms / 1000);
    return s < 60 ? `${s}s` : `${Math.floor(s / 60)}m ${s % 60}s`;
  };

  it("are the back end's record, not when the page heard of each stage", { timeout: 300_000 }, async () => {
    const app = await suite.open({ before: saveProfiles });
    const { page } = app;
    await layoutShown(app);
    await page.keyboard.press("Control+3");
    await validatePlan(page, small);
    await confirmReplacement(page, small);
    await expect.poll(() => progressTitle(page).textContent(), { timeout: 120_000 }).toBe("Clone completed and verified");
    const started = app.callsOf("start_clone")[0].answer as { ok: true; value: string };
    const { operation, stages } = await app.harness.call<{
      operation: { completedAt: string };
      stages: Array<{ stage: string; startedAt: string }>;
    }>("get_operation", { operationId: started.value });
    const timeline = ["connecting", "inspecting", "exporting", "verifying_export", "preparing_destination", "importing", "verifying_restore"];
    const expected = timeline.map((stage) => {
      const i = stages.findIndex((s) => s.stage === stage);
      const end = i + 1 < stages.length ? stages[i + 1].startedAt : operation.completedAt;
      return shown(Date.parse(end) - Date.parse(stages[i].startedAt));
    });
    const items = page.getByRole("list", { name: "Clone stages" }).getByRole("listitem");
    await expect.poll(() => items.evaluateAll((li) => li.map((item) => item.lastElementChild?.textContent ?? ""))).toEqual(expected);
  });
});

describe("progress view of a clone that fails", () => {
  it("offers a retry on its own page, measures nothing once stopped, and dates its end as an end", { timeout: 300_000 }, async () => {
    const app = await suite.open({ before: saveProfiles });
    const { page } = app;
    await layoutShown(app);
    const lock = new SqlSession(firstServer);
    try {
      await cloneHeldInExport(app, small, "t", lock);
      // The dump tool's session, waiting for the lock, is ended by the server: the export fails.
      const waiting = () =>
        sql(
          firstServer,
          `SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '${small}' AND STATE = 'Waiting for table metadata lock'`,
        );
      await expect.poll(() => waiting().length, { timeout: 60_000 }).toBe(1);
      sql(firstServer, `KILL ${waiting()[0]}`);
      await expect.poll(() => progressTitle(page).textContent(), { timeout: 120_000 }).toMatch(/^Failed while /);
    } finally {
      await lock.close();
    }
    const throughput = page.getByTestId("clone-progress").locator(".surface", { hasText: /^Throughput/ });
    expect(await throughput.textContent()).toBe("Throughput—stopped");

    await page.getByRole("button", { name: "View in history" }).click();
    const detail = page.getByRole("dialog");
    await detail.waitFor();
    expect(await detail.locator("dt", { hasText: /^Ended$/ }).count()).toBe(1);
    expect(await detail.locator("dt", { hasText: /^Completed$/ }).count()).toBe(0);
    await page.keyboard.press("Escape");
    await detail.waitFor({ state: "hidden" });

    await page.keyboard.press("Control+3");
    await page.getByTestId("clone-progress").getByRole("button", { name: "Retry (re-validates)" }).click();
    await expect.poll(() => app.sentOf("retry_request").length).toBe(1);
    await sourceSummary(page).getByRole("heading", { name: small }).waitFor();
  });
});
