// By hand: how the profile editor takes a burst of typing on a slow machine. Types 100
// characters into "Profile name", one every 30 ms without waiting for the page (as a fast typist
// does), with Chromium's processor slowed (BENCH_CPU_SLOWDOWN, default 4, stands in for a busy
// machine), and prints the page's processor time and each key's input delay (from the key's
// arrival to its handler) and the time until its character shows. Nothing is asserted.
//   cd ui && npm run build && TARNWELL_BUILD_DIR=../build npx vitest run --config vitest.bench.config.ts
import { expect, it } from "vitest";
import { appSuite } from "../e2e/support/app";
import { layoutShown } from "../e2e/support/page";

const suite = appSuite();
const slowdown = Number(process.env.BENCH_CPU_SLOWDOWN ?? 4);
const typed = "abcdefghijklmnopqrstuvwxyz0123456789".repeat(3).slice(0, 100);

it("types 100 characters into the profile editor", { timeout: 600_000 }, async () => {
  const app = await suite.open({ reducedMotion: "reduce" });
  const { page } = app;
  await layoutShown(app);
  await page.keyboard.press("Control+2");
  await page.getByRole("button", { name: "New connection" }).first().click();
  const field = page.getByRole("dialog").getByLabel("Profile name", { exact: true });
  await field.click();
  await page.evaluate(() => {
    const w = window as unknown as { __keys: Array<{ delay: number; shown?: number }> };
    w.__keys = [];
    document.addEventListener(
      "keydown",
      (e) => {
        const key = { delay: performance.now() - e.timeStamp, shown: undefined as number | undefined };
        w.__keys.push(key);
        const start = e.timeStamp;
        requestAnimationFrame(() => (key.shown = performance.now() - start));
      },
      true,
    );
  });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  await cdp.send("Emulation.setCPUThrottlingRate", { rate: slowdown });
  const metric = async () => {
    const { metrics } = await cdp.send("Performance.getMetrics");
    return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
  };
  const before = await metric();
  const sent: Array<Promise<unknown>> = [];
  for (const ch of typed) {
    sent.push(cdp.send("Input.dispatchKeyEvent", { type: "keyDown", key: ch, text: ch, unmodifiedText: ch }));
    sent.push(cdp.send("Input.dispatchKeyEvent", { type: "keyUp", key: ch }));
    await new Promise((resolve) => setTimeout(resolve, 30));
  }
  await Promise.all(sent);
  await expect.poll(() => field.inputValue(), { timeout: 120_000 }).toBe(typed);
  const after = await metric();
  await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 });
  const keys = await page.evaluate(() => (window as unknown as { __keys: Array<{ delay: number; shown?: number }> }).__keys);
  const stats = (values: number[]) => {
    const sorted = [...values].sort((a, b) => a - b);
    const at = (q: number) => Math.round(sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]);
    return { mean: Math.round(values.reduce((a, b) => a + b, 0) / values.length), p95: at(0.95), max: at(1) };
  };
  const ms = (name: string) => Math.round((after[name] - before[name]) * 1000);
  console.log(
    JSON.stringify({
      bench: "editor-typing",
      characters: typed.length,
      cpuSlowdown: slowdown,
      processorMs: ms("TaskDuration"),
      scriptMs: ms("ScriptDuration"),
      layoutAndStyleMs: ms("LayoutDuration") + ms("RecalcStyleDuration"),
      inputDelayMs: stats(keys.map((k) => k.delay)),
      keyToFrameMs: stats(keys.filter((k) => k.shown !== undefined).map((k) => k.shown as number)),
    }),
  );
});
