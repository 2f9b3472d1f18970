import { describe, expect, it } from "vitest";
import { appSuite } from "./support/app";
import { heading, layoutShown, toastTexts } from "./support/page";

const suite = appSuite();

describe("menu actions", () => {
  it("each navigation item of the menu shows its page", async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(app);
    for (const [id, title] of [
      ["nav_connections", "Connections"],
      ["nav_clone", "Clone Database"],
      ["nav_history", "Clone History"],
      ["settings", "Settings"],
      ["new_connection", "Connections"],
      ["new_clone", "Clone Database"],
      ["nav_dashboard", "Dashboard"],
    ]) {
      await app.menu(id);
      await expect.poll(() => heading(page), { message: id }).toBe(title);
    }
    const current = page.locator("nav[aria-label=Main] [aria-current=page]");
    expect(await current.textContent()).toContain("Dashboard");
  });

  it("copies the diagnostic report to the clipboard", async () => {
    const app = await suite.open({ clipboard: true });
    const { page } = app;
    await layoutShown(app);
    await app.menu("copy_diagnostics");
    await expect.poll(() => toastTexts(page)).toContain("Diagnostic report copied");
    const report = app.callsOf("get_diagnostics")[0].answer;
    expect(report.ok).toBe(true);
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe((report as { value: string }).value);
  });

  it("says so when the clipboard refuses the write", async () => {
    // Headless Chromium grants clipboard writes whatever the permission setting; a permissions
    // policy is what makes it refuse them.
    const app = await suite.open({ refuseClipboard: true });
    const { page } = app;
    await layoutShown(app);
    await app.menu("copy_diagnostics");
    await expect.poll(() => toastTexts(page)).toContain("Could not access the clipboard");
    await expect.poll(() => app.refusals.length).toBe(1);
  });
});

describe("shortcuts", () => {
  it("Ctrl+1…4, Ctrl+comma, Ctrl+N and Ctrl+Shift+N act; Ctrl+Alt+1 does nothing", async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(app);
    for (const [keys, title] of [
      ["Control+2", "Connections"],
      ["Control+3", "Clone Database"],
      ["Control+4", "Clone History"],
      ["Control+Comma", "Settings"],
      ["Control+1", "Dashboard"],
      ["Control+N", "Connections"],
      ["Control+Shift+N", "Clone Database"],
    ]) {
      await page.keyboard.press(keys);
      await expect.poll(() => heading(page), { message: keys }).toBe(title);
    }
    await page.keyboard.press("Control+Alt+1");
    await page.keyboard.press("Control+Alt+4");
    expect(await heading(page)).toBe("Clone Database");
  });

  it("a plain 1 in a text field stays in the field", async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(app);
    await page.evaluate(() => {
      const input = document.createElement("input");
      input.id = "probe-input";
      document.querySelector("main")!.append(input);
    });
    await page.locator("#probe-input").click();
    await page.keyboard.type("1");
    expect(await page.locator("#probe-input").inputValue()).toBe("1");
    expect(await heading(page)).toBe("Dashboard");
  });
});

describe("context menu", () => {
  it("is prevented on text and allowed in a text field", async () => {
    const app = await suite.open();
    const { page } = app;
    await layoutShown(app);
    await page.evaluate(() => {
      const input = document.createElement("input");
      input.id = "probe-input";
      document.querySelector("main")!.append(input);
      const w = window as unknown as { __menus: boolean[] };
      w.__menus = [];
      document.addEventListener("contextmenu", (e) => w.__menus.push(e.defaultPrevented));
    });
    await page.locator("main h1").click({ button: "right" });
    await page.locator("#probe-input").click({ button: "right" });
    expect(await page.evaluate(() => (window as unknown as { __menus: boolean[] }).__menus)).toEqual([true, false]);
  });
});
