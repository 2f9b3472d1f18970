// What a reader of a log view sees: whether its last line lies inside the box the page shows
// (the scroller and every clipping box around it), and the contrast of a line's text.
import { expect } from "vitest";
import type { Locator, Page } from "playwright-core";
import type { App } from "./app";
import { confirmReplacement, progressTitle, type SqlSession, validatePlan } from "./clone";

// The last row of the log view lies wholly inside the scroller and inside every ancestor that
// clips its content.
export async function lastLineShown(logView: Locator): Promise<boolean> {
  return logView.evaluate((scroller) => {
    const rows = scroller.querySelectorAll(":scope > div");
    const last = rows[rows.length - 1];
    if (!last) return false;
    const line = last.getBoundingClientRect();
    const inside = (box: DOMRect) => line.top >= box.top - 0.5 && line.bottom <= box.bottom + 0.5;
    if (!inside(scroller.getBoundingClientRect())) return false;
    for (let box = scroller.parentElement; box; box = box.parentElement) {
      if (getComputedStyle(box).overflowY !== "visible" && !inside(box.getBoundingClientRect())) return false;
    }
    return line.bottom <= window.innerHeight;
  });
}

// How far the log view is scrolled from its bottom, in pixels.
export async function distanceFromBottom(logView: Locator): Promise<number> {
  return logView.evaluate((e) => e.scrollHeight - e.scrollTop - e.clientHeight);
}

// Scrolls the log view by `delta` pixels and returns once the page has handled the scroll.
export async function scrollLogBy(logView: Locator, delta: number): Promise<void> {
  await logView.evaluate(
    (e, by) =>
      new Promise<void>((resolve) => {
        e.addEventListener("scroll", () => resolve(), { once: true });
        e.scrollTop += by;
      }),
    delta,
  );
}

// The WCAG contrast ratio of the element's text colour against the background it is drawn on
// (the backgrounds of its ancestors laid over each other), as the browser resolves both.
export async function textContrast(element: Locator): Promise<number> {
  return element.evaluate((target) => {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1;
    const context = canvas.getContext("2d", { willReadFrequently: true })!;
    const rgba = (color: string): [number, number, number, number] => {
      context.clearRect(0, 0, 1, 1);
      context.fillStyle = color;
      context.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = context.getImageData(0, 0, 1, 1).data;
      return [r, g, b, a / 255];
    };
    const over = (top: [number, number, number, number], base: number[]) =>
      base.map((channel, i) => top[i] * top[3] + channel * (1 - top[3]));
    const layers: string[] = [];
    for (let e: Element | null = target; e; e = e.parentElement) layers.unshift(getComputedStyle(e).backgroundColor);
    let background = [255, 255, 255];
    for (const layer of layers) background = over(rgba(layer), background);
    const text = over(rgba(getComputedStyle(target).color), background);
    const luminance = (c: number[]) => {
      const [r, g, b] = c.map((v) => {
        const s = v / 255;
        return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const [light, dark] = [luminance(text), luminance(background)].sort((a, b) => b - a);
    return (light + 0.05) / (dark + 0.05);
  });
}

// Each line reaches the page as one event of its own: on a loaded machine a burst of them takes
// minutes. A bound against a hang, not a speed check.
export const lineDeliveryBound = 240_000;

export type LogLevel = "info" | "warn" | "error";

// `count` log lines for the operation, played through the real back end; every seventh a
// warning, every eleventh an error.
export async function reportLines(app: App, operationId: string, count: number, from = 1): Promise<void> {
  const steps = Array.from({ length: count }, (_, i) => {
    const n = from + i;
    const log: LogLevel = n % 11 === 0 ? "error" : n % 7 === 0 ? "warn" : "info";
    return { log, message: `line ${n}: ${log === "info" ? "copied a batch of rows" : `${log === "warn" ? "a warn" : "an error"} about batch ${n}`}` };
  });
  await app.report({ operationId, steps });
}

// From the Source step to a clone of `database` that stays in its export while `lock` holds
// the source table `table` (the dump tool waits on its first read); answers the operation id.
export async function cloneHeldInExport(app: App, database: string, table: string, lock: SqlSession): Promise<string> {
  const { page } = app;
  await page.keyboard.press("Control+3");
  await validatePlan(page, database);
  await lock.run(`LOCK TABLES \`${database}\`.\`${table}\` WRITE`);
  await confirmReplacement(page, database);
  await expect.poll(() => progressTitle(page).textContent(), { timeout: 60_000 }).toBe("Exporting");
  const started = app.callsOf("start_clone")[0]?.answer;
  if (!started?.ok) throw new Error("start_clone did not answer with an id");
  return started.value as string;
}

export async function cancelRunningClone(page: Page): Promise<void> {
  await page.getByRole("button", { name: "Cancel", exact: true }).click();
  const dialog = page.getByRole("alertdialog", { name: "Cancel this clone?" });
  await dialog.getByRole("button", { name: "Cancel clone" }).click();
  await expect.poll(() => progressTitle(page).textContent(), { timeout: 60_000 }).toBe("Clone cancelled");
  await dialog.waitFor({ state: "hidden" });
}
