import type { Page } from "playwright-core";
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
