import type { Page } from "playwright-core";
import type { App } from "./app";

export async function layoutShown(page: Page): Promise<void> {
  await page.getByRole("navigation", { name: "Main" }).waitFor();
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
