// A key press in the profile editor redraws the field it changes and nothing else: on a busy
// machine a redraw of the whole dialog per key made typing lag by seconds. (How fast typing is
// lies in bench/editor-typing.bench.ts, not here.)
import { describe, expect, it } from "vitest";
import { appSuite } from "./support/app";
import { layoutShown } from "./support/page";
import { profileInput } from "./support/profiles";
import { redrawnOutside, watchRenders } from "./support/renders";

const suite = appSuite();

describe("typing in the profile editor", () => {
  it.each([
    ["a new profile's name", null, "Profile name", "n"],
    ["a saved profile's host", "Saved", "MySQL host", "h"],
    ["a saved profile's description", "Saved", "Description", "d"],
    ["a saved profile's password", "Saved", "MySQL password", "p"],
  ])("a key in %s redraws only that field", async (_case, saved, label, key) => {
    const app = await suite.open({
      before: async (opened) => {
        await watchRenders(opened.page);
        await opened.harness.call("save_profile", { id: null, input: profileInput({ name: "Saved", description: "notes" }) });
      },
    });
    const { page } = app;
    await layoutShown(app);
    await page.keyboard.press("Control+2");
    if (saved) {
      await page.getByRole("button", { name: `Actions for ${saved}`, exact: true }).click();
      await page.getByRole("menuitem", { name: "Edit" }).click();
    } else {
      await page.getByRole("button", { name: "New connection" }).first().click();
    }
    const field = page.getByRole("dialog").getByLabel(label, { exact: true });
    await field.click();
    const before = await field.inputValue();
    const id = await field.getAttribute("id");
    // The field's own box: its label, control and hint.
    const within = `div:has(> label[for="${id}"])`;
    const outside = await redrawnOutside(page, within, () => page.keyboard.press(key));
    expect(await field.inputValue()).toBe(before + key);
    expect(outside).toEqual([]);
  });
});
