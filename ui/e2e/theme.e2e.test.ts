import { describe, expect, it } from "vitest";
import { appSuite } from "./support/app";
import { cssVariable, layoutShown, storeSettings, toastTexts } from "./support/page";

const suite = appSuite();
const LIGHT = "#fcfcfc";
const DARK = "#0f0f11";

describe("theme", () => {
  it.each([
    ["light", "dark", LIGHT],
    ["dark", "light", DARK],
  ] as const)("a stored %s theme wins over a %s system", async (theme, system, background) => {
    const app = await suite.open({ colorScheme: system, before: (a) => storeSettings(a, { theme }) });
    await layoutShown(app);
    expect(await cssVariable(app.page, "body", "--background")).toBe(background);
    expect(await app.page.evaluate(() => document.documentElement.style.colorScheme)).toBe(theme);
  });

  it("system follows the appearance while the page runs, toasts included", async () => {
    const app = await suite.open({ colorScheme: "dark" });
    const { page } = app;
    await layoutShown(app);
    expect(await cssVariable(page, "body", "--background")).toBe(DARK);
    await app.menu("copy_diagnostics");
    await page.locator("[data-sonner-toast]").first().waitFor();
    expect(await cssVariable(page, "[data-sonner-toast]", "--background")).toBe(DARK);
    await page.emulateMedia({ colorScheme: "light" });
    await expect.poll(() => cssVariable(page, "body", "--background")).toBe(LIGHT);
    expect(await cssVariable(page, "[data-sonner-toast]", "--background")).toBe(LIGHT);
    expect(await page.locator("[data-sonner-toaster]").getAttribute("data-sonner-theme")).toBe("light");
  });

  it("the theme button steps system, light, dark, system and saves each step", async () => {
    const app = await suite.open({ colorScheme: "light" });
    const { page } = app;
    await layoutShown(app);
    const button = page.getByRole("button", { name: "Change theme" });
    const seen: string[] = [];
    for (let i = 0; i < 3; i++) {
      await button.click();
      await expect.poll(() => app.callsOf("update_settings").length).toBe(i + 1);
      await expect.poll(() => button.getAttribute("data-theme-setting")).not.toBe(seen.at(-1) ?? "system");
      seen.push((await button.getAttribute("data-theme-setting"))!);
    }
    expect(seen).toEqual(["light", "dark", "system"]);
    const saved = app.callsOf("update_settings").map((c) => (c.args as { settings: { theme: string } }).settings.theme);
    expect(saved).toEqual(["light", "dark", "system"]);
    expect(await app.harness.call<{ theme: string }>("get_settings")).toMatchObject({ theme: "system" });
  });

  it("a failed save keeps the theme and says so", async () => {
    const app = await suite.open({ colorScheme: "light" });
    const { page } = app;
    await layoutShown(app);
    // update_settings accepts every theme value, so the refusal is injected.
    app.fail("update_settings", { code: "storage", message: "" });
    await page.getByRole("button", { name: "Change theme" }).click();
    await expect.poll(() => toastTexts(page)).toContain("Could not change theme");
    expect(await page.getByRole("button", { name: "Change theme" }).getAttribute("data-theme-setting")).toBe("system");
    expect(await cssVariable(page, "body", "--background")).toBe(LIGHT);
  });

  it.each(["reduce", "no-preference"] as const)("with reduced motion %s the page's timer turns the progress ring", async (reducedMotion) => {
    const app = await suite.open({ reducedMotion });
    const { page } = app;
    await layoutShown(app);
    await app.report({
      operationId: "op-ring",
      insert: { sourceDatabase: "crm", destinationDatabase: "crm_copy" },
      steps: [{ enterStage: "exporting", title: "Exporting" }],
    });
    const ring = page.locator("[data-testid=running-card] .animate-ring-spin");
    await ring.waitFor();
    // How fast it turns under each setting is the unit tests' (motionAt): here, that it turns.
    await expect.poll(() => ring.evaluate((e) => (e as SVGElement).style.transform)).toMatch(/^rotate\((90|180|270)deg\)$/);
    expect(await ring.evaluate((e) => getComputedStyle(e).animationName)).toBe("none");
  });
});
