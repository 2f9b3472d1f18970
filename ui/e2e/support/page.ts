import type { Locator, Page } from "playwright-core";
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
    const covering = await live.evaluateAll(
      (toasts, box) =>
        toasts.findIndex((toast) => {
          const r = toast.getBoundingClientRect();
          return r.left < box.x + box.width && box.x < r.right && r.top < box.y + box.height && box.y < r.bottom;
        }),
      spot,
    );
    if (covering < 0) break;
    const count = await live.count();
    await live.nth(covering).locator("[data-close-button]").click();
    await expect.poll(() => live.count()).toBeLessThan(count);
  }
  await target.click();
}
