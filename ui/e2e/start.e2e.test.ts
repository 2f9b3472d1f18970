import { describe, expect, it } from "vitest";
import { appSuite } from "./support/app";

const suite = appSuite();

describe("start", () => {
  it("shows the sidebar and the dashboard after settings, information and profiles, then asks for the tools", async () => {
    const app = await suite.open();
    const { page } = app;
    await expect.poll(() => page.getByRole("navigation", { name: "Main" }).isVisible()).toBe(true);
    await expect.poll(() => page.locator("main h1").textContent()).toBe("Dashboard");
    await expect.poll(() => app.callsOf("detect_cli_tools").length).toBe(1);
    const commands = app.calls.map((c) => c.cmd).filter((c) => !c.startsWith("event:"));
    const startCalls = commands.filter((c) => ["get_settings", "app_info", "list_profiles", "detect_cli_tools"].includes(c));
    expect(startCalls.slice(0, 3).sort()).toEqual(["app_info", "get_settings", "list_profiles"]);
    expect(startCalls[3]).toBe("detect_cli_tools");
    expect(startCalls).toHaveLength(4);
    for (const call of app.calls.filter((c) => startCalls.includes(c.cmd))) expect(call.answer.ok).toBe(true);
  });

  it("shows the start error with its details and no sidebar when get_settings fails", async () => {
    // The local store cannot be made to fail on demand from outside the harness.
    const app = await suite.open({
      before: (a) =>
        a.fail("get_settings", { code: "storage", message: "Local database error: disk I/O error", details: "SQLITE_IOERR" }),
    });
    const { page } = app;
    const alert = page.getByRole("alert");
    await expect.poll(() => alert.textContent()).toContain("Tarnwell could not start");
    expect(await alert.textContent()).toContain("Local database error: disk I/O error");
    expect(await page.getByText("SQLITE_IOERR").count()).toBe(0);
    await page.getByRole("button", { name: "Technical details" }).click();
    expect(await page.getByText("SQLITE_IOERR").isVisible()).toBe(true);
    expect(await page.getByRole("navigation", { name: "Main" }).count()).toBe(0);
  });
});
