// Nothing is wider than the window: every page, dialog and view of a clone, with long unbroken
// names, at the window's smallest width and at its usual one. The document and every box that
// could scroll keep their content within their width, the cells a reader needs lie wholly in
// view, a name cut short can be read in full in its title, and headings keep the page's face.
// Screenshots of each view are kept in build/artifacts/ui/ for people to look at.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { appSuite, type App } from "./support/app";
import {
  choose,
  continueWhenEnabled,
  databaseOnBothServers,
  destinationSummary,
  env,
  firstServer,
  progressTitle,
  secondServer,
  sourceSummary,
  sql,
  SqlSession,
} from "./support/clone";
import { buildDir } from "./support/harness";
import { clickPastToasts, layoutShown } from "./support/page";
import { profileInput } from "./support/profiles";

const suite = appSuite();
const dir = join(buildDir(), "artifacts", "ui");
const shop = databaseOnBothServers("wide");

// Unbroken, as database and profile names often are.
const sourceName = "Source_reporting_replica_for_the_eu_west_analytics_cluster_number_two";
const destinationName = "Destination_staging_copy_of_the_eu_west_analytics_cluster_number_two";

// Two lines, as notes often are.
const description = "Read-only replica of the reporting cluster, refreshed nightly\nfrom production at 02:00 UTC";
// Seven-digit counts, the widest figures a history row shows, and a message of two lines.
const bigClone = {
  exportSizeBytes: 1023 * 1024 * 1024,
  tableCount: 1234,
  rowsImported: 1_002_003,
};
const twoLineError = "The destination changed after validation: table customer_addresses was altered\nRun the validation again";
const historyName = "customer_orders_archive_".padEnd(64, "x");

async function saveLongProfiles(app: App): Promise<void> {
  await app.harness.call("save_profile", { id: null, input: profileInput({ name: sourceName, description }) });
  await app.harness.call("save_profile", {
    id: null,
    input: profileInput({
      name: destinationName,
      environment: "local",
      connectionType: "local",
      mysqlHost: "127.0.0.1",
      mysqlPort: 3306,
      socketPath: env.MARIADB_TLS_SOCKET,
    }),
  });
}

// What is wider than its box: the document, every box that scrolls (or would), every table cell
// whose content spills over its neighbours, every field too narrow for its placeholder, and every
// text cut with an ellipsis that gives no title to read it by.
async function tooWide(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const found: string[] = [];
    const name = (e: Element) => {
      const id = e.id ? `#${e.id}` : "";
      const testid = e.getAttribute("data-testid");
      const classes = [...e.classList].slice(0, 5).join(".");
      return `${e.tagName.toLowerCase()}${id}${testid ? `[${testid}]` : ""}${classes ? `.${classes}` : ""} "${(e.textContent ?? "").trim().slice(0, 40)}"`;
    };
    const root = document.scrollingElement ?? document.documentElement;
    if (root.scrollWidth > root.clientWidth) found.push(`document ${root.scrollWidth} > ${root.clientWidth}`);
    for (const e of document.body.querySelectorAll("*")) {
      if (e.getClientRects().length === 0) continue;
      const style = getComputedStyle(e);
      if ((style.overflowX === "auto" || style.overflowX === "scroll") && e.scrollWidth > e.clientWidth) {
        found.push(`${name(e)} scrolls sideways: ${e.scrollWidth} > ${e.clientWidth}`);
      }
      if ((e.tagName === "TD" || e.tagName === "TH") && e.scrollWidth > e.clientWidth) {
        found.push(`${name(e)} spills out of its cell: ${e.scrollWidth} > ${e.clientWidth}`);
      }
      if (/^H[1-6]$/.test(e.tagName) && e.scrollWidth > e.clientWidth + 1) {
        found.push(`${name(e)} spills out of its box: ${e.scrollWidth} > ${e.clientWidth}`);
      }
      const placeholder = e instanceof HTMLInputElement && !e.value ? e.placeholder : "";
      if (placeholder) {
        const context = document.createElement("canvas").getContext("2d")!;
        context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
        const room = e.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        if (context.measureText(placeholder).width > room) found.push(`${name(e)} cuts its placeholder "${placeholder}"`);
      }
      if (style.textOverflow === "ellipsis" && e.scrollWidth > e.clientWidth) {
        const text = (e.textContent ?? "").trim();
        let titled = false;
        for (let t: Element | null = e; t && !titled; t = t.parentElement) titled = (t.getAttribute("title") ?? "").includes(text);
        if (!titled) found.push(`${name(e)} is cut without a title`);
      }
    }
    return found;
  });
}

// Lines that break inside a word that would have fit on a line of its own: prose breaks between
// words, names and paths after "/", "." or "_".
async function brokenInsideWords(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const found: string[] = [];
    const word = /[\p{L}\p{N}]/u;
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    const range = document.createRange();
    const box = (node: Text, at: number) => {
      range.setStart(node, at);
      range.setEnd(node, at + 1);
      return range.getClientRects()[0];
    };
    for (let node = walker.nextNode() as Text | null; node; node = walker.nextNode() as Text | null) {
      const text = node.data;
      const parent = node.parentElement;
      if (!parent || parent.getClientRects().length === 0 || !word.test(text)) continue;
      let block: Element = parent;
      while (block.parentElement && getComputedStyle(block).display.startsWith("inline")) block = block.parentElement;
      const style = getComputedStyle(block);
      // In drawn pixels, as the ranges measure: a stacked toast is drawn scaled down.
      const scale = block instanceof HTMLElement && block.offsetWidth ? block.getBoundingClientRect().width / block.offsetWidth : 1;
      const room = (block.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight)) * scale;
      let previous: DOMRect | undefined;
      for (let i = 0; i < text.length; i++) {
        const rect = word.test(text[i]) ? box(node, i) : undefined;
        if (rect && previous && word.test(text[i - 1]) && rect.top >= previous.bottom - 1) {
          let start = i - 1;
          while (start > 0 && word.test(text[start - 1])) start--;
          let end = i;
          while (end < text.length && word.test(text[end])) end++;
          range.setStart(node, start);
          range.setEnd(node, end);
          const width = [...range.getClientRects()].reduce((sum, r) => sum + r.width, 0);
          if (width <= room) found.push(`"${text.slice(start, i)} / ${text.slice(i, end)}" in "${text.trim().slice(0, 60)}"`);
        }
        previous = rect;
      }
    }
    return found;
  });
}

// Where the element is not wholly in view: past the window or cut by a box around it.
async function outOfView(target: Locator): Promise<string | null> {
  await target.first().waitFor();
  return target.first().evaluate((e) => {
    const box = e.getBoundingClientRect();
    const label = `${e.tagName.toLowerCase()} "${(e.textContent ?? "").trim().slice(0, 40)}"`;
    if (box.top < -0.5 || box.bottom > window.innerHeight + 0.5 || box.left < -0.5 || box.right > window.innerWidth + 0.5) {
      return `${label} lies past the window`;
    }
    for (let a = e.parentElement; a; a = a.parentElement) {
      const style = getComputedStyle(a);
      if (style.overflowX === "visible" && style.overflowY === "visible") continue;
      const clip = a.getBoundingClientRect();
      if (box.top < clip.top - 0.5 || box.bottom > clip.bottom + 0.5 || box.left < clip.left - 0.5 || box.right > clip.right + 0.5) {
        return `${label} is cut by ${a.tagName.toLowerCase()}.${[...a.classList].slice(0, 4).join(".")}`;
      }
    }
    return null;
  });
}

// Headings drawn in another face than the page's sans-serif stack.
async function headingsOffTheStack(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const stack = getComputedStyle(document.body).fontFamily;
    return [...document.querySelectorAll("h1, h2, h3, h4, h5, h6")]
      .filter((h) => h.getClientRects().length > 0 && getComputedStyle(h).fontFamily !== stack)
      .map((h) => `heading "${(h.textContent ?? "").trim().slice(0, 40)}" in ${getComputedStyle(h).fontFamily}`);
  });
}

// Where the element is not wholly in view sideways: past the window or cut by a box around it.
async function cutSideways(target: Locator): Promise<string | null> {
  await target.first().waitFor();
  return target.first().evaluate((e) => {
    const box = e.getBoundingClientRect();
    const label = `${e.tagName.toLowerCase()} "${(e.textContent ?? "").trim().slice(0, 40)}"`;
    if (box.left < -0.5 || box.right > window.innerWidth + 0.5) return `${label} lies past the window`;
    for (let a = e.parentElement; a; a = a.parentElement) {
      if (getComputedStyle(a).overflowX === "visible") continue;
      const clip = a.getBoundingClientRect();
      if (box.left < clip.left - 0.5 || box.right > clip.right + 0.5) return `${label} is cut by ${a.tagName.toLowerCase()}.${[...a.classList].slice(0, 4).join(".")}`;
    }
    return null;
  });
}

describe("nothing wider than the window", () => {
  for (const [width, height] of [
    [1000, 660],
    [1280, 820],
  ] as const) {
    it(`every page, dialog and view at ${width} px`, { timeout: 600_000 }, async () => {
      const longDestination = `${shop}_${"copy_of_the_quarterly_reporting_data".padEnd(63, "x")}`.slice(0, 63);
      expect(longDestination).toHaveLength(63);
      const app = await suite.open({ reducedMotion: "reduce", before: saveLongProfiles });
      const { page } = app;
      await page.setViewportSize({ width, height });
      const seen: Record<string, string[]> = {};
      // `cells` must lie wholly in view sideways, `shown` wholly in view.
      const check = async (view: string, ...cells: Array<Locator | { shown: Locator }>) => {
        // Entrance animations end within 200 ms.
        await page.waitForTimeout(250);
        mkdirSync(dir, { recursive: true });
        await page.screenshot({ path: join(dir, `layout-${width}-${view}.png`) });
        const problems = [...(await tooWide(page)), ...(await headingsOffTheStack(page)), ...(await brokenInsideWords(page))];
        for (const cell of cells) {
          const cut = "shown" in cell ? await outOfView(cell.shown) : await cutSideways(cell);
          if (cut) problems.push(cut);
        }
        seen[view] = problems;
      };
      const lock = new SqlSession(firstServer);
      try {
        await layoutShown(app);
        await check("dashboard-empty");

        await page.keyboard.press("Control+2");
        const actions = page.getByRole("button", { name: `Actions for ${destinationName}`, exact: true });
        await check("connections", actions, page.getByRole("button", { name: `Actions for ${sourceName}`, exact: true }));
        const editor = page.getByRole("dialog");
        await page.getByRole("button", { name: "New connection" }).first().click();
        await check(
          "profile-editor-new",
          { shown: editor.getByRole("button", { name: "Test MySQL" }) },
          { shown: editor.getByRole("button", { name: "Create connection" }) },
        );
        await page.keyboard.press("Escape");
        await editor.waitFor({ state: "hidden" });
        await actions.click();
        await page.getByRole("menuitem", { name: "Edit" }).click();
        await check("profile-editor-general", editor, { shown: editor.getByRole("button", { name: "Save changes" }) });
        await editor.getByRole("button", { name: "Test MySQL" }).click();
        await check(
          "profile-editor-tested",
          { shown: editor.getByTestId("mysql-test-result") },
          { shown: editor.getByRole("button", { name: "Test MySQL" }) },
        );
        await editor.getByRole("tab", { name: "Security" }).click();
        await check("profile-editor-security", editor);
        await page.keyboard.press("Escape");
        await editor.waitFor({ state: "hidden" });

        await page.getByRole("button", { name: `Actions for ${sourceName}`, exact: true }).click();
        await page.getByRole("menuitem", { name: "Delete" }).click();
        const confirm = page.getByRole("alertdialog");
        await check("delete-connection", { shown: confirm.getByRole("button", { name: "Delete connection" }) });
        await page.keyboard.press("Escape");
        await confirm.waitFor({ state: "hidden" });

        await page.getByRole("button", { name: `Actions for ${sourceName}`, exact: true }).click();
        await page.getByRole("menuitem", { name: "Browse databases" }).click();
        const browser = page.getByRole("dialog", { name: `Databases on ${sourceName}` });
        const shopRow = browser.locator("tbody tr", { hasText: shop });
        await check("databases", browser, shopRow.locator("td").last());
        await page.keyboard.press("Escape");
        await browser.waitFor({ state: "hidden" });

        await page.keyboard.press("Control+3");
        await choose(page, "Source connection", /^Source_/);
        await check("wizard-source-picker-chosen");
        // The chosen item's name, environment and type stand apart on screen and in its text.
        const picker = page.getByRole("combobox", { name: "Source connection" });
        expect(await picker.textContent()).toBe(`${sourceName}, Development, Direct TCP`);
        const gaps = await picker.evaluate((trigger) => {
          const parts = [...trigger.querySelectorAll("span span")].filter(
            (e) => e.parentElement?.parentElement?.parentElement === trigger && e.getBoundingClientRect().width > 1,
          );
          const boxes = parts.map((e) => e.getBoundingClientRect());
          return boxes.slice(1).map((box, i) => Math.round(box.left - boxes[i].right));
        });
        expect(gaps).toEqual([8, 8]);
        await choose(page, "Source database", new RegExp(`^${shop}\\s*\\d+ tables?`));
        await sourceSummary(page).waitFor();
        await check("wizard-source", sourceSummary(page).getByRole("heading", { name: shop }), page.getByRole("button", { name: "Continue" }));
        await continueWhenEnabled(page);
        await choose(page, "Destination connection", /^Destination_/);
        await page.getByRole("radio", { name: "New database name" }).click();
        await page.getByRole("textbox", { name: "New database name" }).fill(longDestination);
        await page.getByRole("button", { name: "Check" }).click();
        await destinationSummary(page).waitFor();
        await check(
          "wizard-destination",
          destinationSummary(page).getByRole("heading", { name: longDestination }),
          page.getByRole("button", { name: "Continue" }),
        );
        await continueWhenEnabled(page);
        await page.getByTestId("validation-summary").getByText("All mandatory checks passed").waitFor();
        await check("wizard-validate", page.getByTestId("validation-summary"), page.getByRole("button", { name: "Continue" }));
        await continueWhenEnabled(page);
        const start = page.getByRole("button", { name: "Start clone…" });
        await check("wizard-confirm", start);

        // The dump tool waits on its first read while the table is locked.
        await lock.run(`LOCK TABLES \`${shop}\`.\`t\` WRITE`);
        await clickPastToasts(start);
        const dialog = page.getByRole("alertdialog", { name: "Start the clone?" });
        await check("start-dialog", dialog, dialog.getByRole("button", { name: "Start clone" }), dialog.getByRole("button", { name: "Cancel" }));
        await clickPastToasts(dialog.getByRole("button", { name: "Start clone" }));
        await expect.poll(() => progressTitle(page).textContent(), { timeout: 60_000 }).toBe("Exporting");
        const progress = page.getByTestId("clone-progress");
        const destinationCard = progress.locator(".surface", { hasText: longDestination }).first();
        await check("progress-running", destinationCard, page.getByRole("button", { name: "Cancel", exact: true }));

        await page.keyboard.press("Control+1");
        await check("dashboard-running", page.getByTestId("dashboard-figures"));
        await page.getByTestId("activity").or(page.getByRole("button", { name: new RegExp(shop) })).first().waitFor();
        await page.keyboard.press("Control+3");
        await progressTitle(page).waitFor();
        await lock.run("UNLOCK TABLES");
        await expect.poll(() => progressTitle(page).textContent(), { timeout: 120_000 }).toMatch(/^Clone completed/);
        await check("progress-completed", progress.locator(".surface", { hasText: longDestination }).first());

        for (const [id, status, extra] of [
          ["wide-done", "completed", {}],
          ["wide-failed", "failed", { errorSummary: twoLineError, partialImport: true }],
        ] as const) {
          await app.report({
            operationId: id,
            insert: { sourceDatabase: historyName, destinationDatabase: historyName, sourceProfileName: sourceName, destinationProfileName: destinationName },
            steps: [{ finish: status, ...bigClone, ...extra }],
          });
        }
        await page.keyboard.press("Control+4");
        for (const named of [longDestination, "wide-done", "wide-failed"]) {
          const row = named.startsWith("wide-") ? page.locator(`tbody tr[data-operation-id="${named}"]`) : page.locator("tbody tr", { hasText: longDestination });
          await row.waitFor();
          const cells = row.locator("td");
          await check(`history-${named}`, cells.nth(3), cells.nth(4), cells.nth(5), cells.nth(6), cells.nth(7));
          if (named.startsWith("wide-")) expect(await cells.nth(7).textContent()).toBe("1,002,003");
        }
        await page.locator('tbody tr[data-operation-id="wide-failed"]').click();
        const detail = page.getByRole("dialog");
        await detail.getByText("Run the validation again").first().waitFor();
        await check("history-detail", detail, { shown: detail.getByRole("button", { name: "Retry (re-validates)" }) });
        await page.keyboard.press("Escape");
        await detail.waitFor({ state: "hidden" });

        await page.keyboard.press("Control+1");
        const recent = page.locator("main li button", { hasText: longDestination });
        await check("dashboard", recent, recent.locator(":scope > span").last());

        await page.keyboard.press("Control+Comma");
        await check("settings", page.getByRole("button", { name: "Save changes" }));
      } finally {
        await lock.close();
        sql(secondServer, `DROP DATABASE IF EXISTS \`${longDestination}\``);
      }
      expect(seen).toEqual(Object.fromEntries(Object.keys(seen).map((view) => [view, []])));
    });
  }
});

// Short names, as most people give them, read whole at the window's smallest size: the status
// beside them takes one line, and a history row's place follows its connection's name.
describe("short names at 1000 px", () => {
  it("stay whole on the connections page and in History", { timeout: 300_000 }, async () => {
    const app = await suite.open({
      reducedMotion: "reduce",
      before: async (a: App) => {
        await a.harness.call("save_profile", { id: null, input: profileInput({ name: "Shop source" }) });
        await a.harness.call("save_profile", {
          id: null,
          input: profileInput({ name: "Local", environment: "local", connectionType: "local", mysqlHost: "127.0.0.1", mysqlPort: 3306, socketPath: env.MARIADB_TLS_SOCKET }),
        });
      },
    });
    const { page } = app;
    await page.setViewportSize({ width: 1000, height: 660 });
    await layoutShown(app);
    await page.keyboard.press("Control+2");
    for (const name of ["Shop source", "Local"]) {
      await page.getByRole("button", { name: `Actions for ${name}`, exact: true }).click();
      await page.getByRole("menuitem", { name: "Test MySQL connection" }).click();
      const status = page.locator("tbody tr", { hasText: name }).locator("td").nth(4);
      await expect.poll(() => status.textContent(), { timeout: 60_000 }).toMatch(/^MariaDB \d/);
    }
    // Whether the element's text is cut, and how many lines it takes.
    const shape = (target: Locator) =>
      target.evaluate((e) => ({
        cut: e.scrollWidth > e.clientWidth,
        lines: Math.round(e.getBoundingClientRect().height / parseFloat(getComputedStyle(e).lineHeight)),
      }));
    mkdirSync(dir, { recursive: true });
    await page.screenshot({ path: join(dir, "layout-1000-short-names.png") });
    for (const name of ["Shop source", "Local"]) {
      const row = page.locator("tbody tr", { hasText: name });
      expect(await shape(row.locator("td").first().locator("div").first()), name).toEqual({ cut: false, lines: 1 });
      expect(await shape(row.locator("td").nth(4).locator("span").first()), name).toEqual({ cut: false, lines: 1 });
    }

    await app.report({
      operationId: "short-names",
      // A name that fits its column alone, but not with its place beside it.
      insert: { sourceDatabase: "shop", destinationDatabase: "shop_copy", sourceProfileName: "Shop source", destinationProfileName: "Local mirror" },
      steps: [{ finish: "completed", ...bigClone }],
    });
    await page.keyboard.press("Control+4");
    const place = page.locator('tbody tr[data-operation-id="short-names"]').locator("td").nth(2).locator("div").nth(1);
    await place.waitFor();
    await page.screenshot({ path: join(dir, "layout-1000-short-names-history.png") });
    expect(await place.textContent()).toBe("Local mirror · local");
    expect(await shape(place.locator("span").first())).toEqual({ cut: false, lines: 1 });
  });
});
