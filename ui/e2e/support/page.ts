import type { ElementHandle, Locator, Page } from "playwright-core";
import { expect } from "vitest";
import type { App } from "./app";

// The layout is shown; given the app, also the root view's five event subscriptions are in
// place, so events the test sends next reach the stores.
export async function layoutShown(target: App | Page): Promise<void> {
  if (!("harness" in target)) {
    await target.getByRole("navigation", { name: "Main" }).waitFor();
    return;
  }
  const app = target;
  await app.page.getByRole("navigation", { name: "Main" }).waitFor();
  const subscribed = () => app.callsOf("event:listen").length >= 5;
  for (let i = 0; i < 200 && !subscribed(); i++) await new Promise((resolve) => setTimeout(resolve, 50));
  if (!subscribed()) throw new Error("the root view never subscribed to the back-end events");
}

// In an open menu or list whose items take the focus (`items` its items): moves the focus down
// with ArrowDown to the first item whose text `wanted` matches. The list takes the focus a moment
// after it is shown, and moves it a moment after each arrow (in a timer of its own), so each press
// waits for that move: a look taken before it sees the item before, and one press too many walks
// past the wanted item.
export async function arrowDownTo(list: Locator, items: Locator, wanted: (text: string) => boolean, what: string): Promise<void> {
  const page = list.page();
  await expect
    .poll(() => list.evaluate((element) => element.contains(document.activeElement)), { message: `${what}: the list never took the focus` })
    .toBe(true);
  const texts = await items.allTextContents();
  const target = texts.findIndex(wanted);
  if (target < 0) throw new Error(`${what}: no such item among ${JSON.stringify(texts)}`);
  const focusedAt = () => items.evaluateAll((all) => all.indexOf(document.activeElement as HTMLElement));
  for (let at = await focusedAt(); at !== target; ) {
    if (at > target) throw new Error(`${what}: the focus went past it, to ${texts[at]}`);
    await page.keyboard.press("ArrowDown");
    const from = at;
    await expect.poll(focusedAt, { message: `${what}: ArrowDown on ${texts[from] ?? "the list"} moved nothing` }).not.toBe(from);
    at = await focusedAt();
  }
}

export async function heading(page: Page): Promise<string | null> {
  return page.locator("main h1").textContent();
}

// Stores a setting through the real back end before the page loads.
export async function storeSettings(app: App, change: Record<string, unknown>): Promise<void> {
  const settings = await app.harness.call<Record<string, unknown>>("get_settings");
  await app.harness.call("update_settings", { settings: { ...settings, ...change } });
}

export async function cssVariable(page: Page, selector: string, name: string): Promise<string> {
  return page
    .locator(selector)
    .first()
    .evaluate((element, variable) => getComputedStyle(element).getPropertyValue(variable).trim(), name);
}

export async function toastTexts(page: Page): Promise<string[]> {
  return page.locator("[data-sonner-toast]").allTextContents();
}

// Clicks `target` as a user does when toasts lie over it: closes those toasts first. A toast
// under the pointer stops its own time-out, so a click that waits for it to go waits for ever.
export async function clickPastToasts(target: Locator): Promise<void> {
  const page = target.page();
  const live = page.locator("[data-sonner-toast]:not([data-removed='true'])");
  for (let round = 0; round < 20; round++) {
    // Away from the toasts, so they fold back into their stack, and past their animations.
    await page.mouse.move(0, 0);
    await page.locator("[data-sonner-toast]").evaluateAll(async (toasts) => {
      for (;;) {
        const moving = toasts.flatMap((toast) =>
          toast.getAnimations({ subtree: true }).filter((a) => a instanceof CSSTransition),
        );
        if (moving.length === 0) return;
        await Promise.allSettled(moving.map((a) => a.finished));
      }
    });
    await target.scrollIntoViewIfNeeded();
    const spot = await target.boundingBox();
    if (!spot) break;
    let covering: ElementHandle | null = null;
    for (const toast of await live.elementHandles()) {
      const box = await toast.boundingBox();
      const overlaps =
        box && box.x < spot.x + spot.width && spot.x < box.x + box.width && box.y < spot.y + spot.height && spot.y < box.y + box.height;
      if (overlaps) {
        covering = toast;
        break;
      }
    }
    if (!covering) break;
    const toast = covering;
    // The toast may time out by itself before the click reaches its close button: the next
    // round then looks again. Any other failure is the test's.
    await (await toast.$("[data-close-button]"))?.click().catch(async (error: unknown) => {
      const gone = await toast
        .evaluate((t) => !t.isConnected || (t as Element).getAttribute("data-removed") === "true")
        .catch(() => true);
      if (!gone) throw error;
    });
  }
  await target.click();
}

export interface RenderedFont {
  // The computed font-family stack.
  family: string;
  // The faces the text is drawn in, as Chromium reports the platform fonts it used.
  faces: string[];
}

export async function renderedFonts(page: Page, targets: Locator[]): Promise<RenderedFont[]> {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
    const fonts: RenderedFont[] = [];
    for (const target of targets) {
      const family = await target.evaluate((e) => {
        e.setAttribute("data-font-probe", "");
        return getComputedStyle(e).fontFamily;
      });
      const { root } = await cdp.send("DOM.getDocument", { depth: 0 });
      const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector: "[data-font-probe]" });
      const used = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
      await target.evaluate((e) => e.removeAttribute("data-font-probe"));
      fonts.push({ family, faces: used.fonts.map((font) => font.familyName) });
    }
    return fonts;
  } finally {
    await cdp.detach();
  }
}

// The family names a font-family stack lists, without their quotes.
export function stackNames(family: string): string[] {
  return family.split(",").map((name) => name.trim().replace(/^"(.*)"$/, "$1"));
}

// The texts all compute to one stack and are drawn in one face that the stack names itself,
// not one the generic name left to the local font configuration.
export async function expectOneMonospaceFace(page: Page, targets: Locator[]): Promise<void> {
  const fonts = await renderedFonts(page, targets);
  expect(new Set(fonts.map((font) => font.family)).size, JSON.stringify(fonts)).toBe(1);
  const face = fonts[0].faces[0];
  expect(fonts.map((font) => font.faces)).toEqual(fonts.map(() => [face]));
  expect(stackNames(fonts[0].family)).toContain(face);
}

// How far the window and the page's own scroller reach past their width: both 0 when nothing
// scrolls sideways.
export async function sidewaysOverflow(page: Page): Promise<{ document: number; page: number }> {
  return page.evaluate(() => {
    const root = document.scrollingElement!;
    const scroller = document.querySelector("[data-page]")!;
    return {
      document: Math.max(0, root.scrollWidth - root.clientWidth),
      page: Math.max(0, scroller.scrollWidth - scroller.clientWidth),
    };
  });
}

// The window at its minimum width.
export const narrowestWindow = { width: 1000, height: 820 };
