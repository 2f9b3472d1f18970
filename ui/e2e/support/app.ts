// One application under test: the built interface in Chromium, its bridge carried to a real
// tarnwell-harness. Page errors, console errors and policy violations fail the test; a failed
// test keeps its screenshot and trace in build/artifacts/ui/.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, expect } from "vitest";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { buildDir, Harness, type Answer, type Line } from "./harness";
import { bridgeScript, serveDist } from "./server";

export const chromiumFlags = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export interface Call {
  cmd: string;
  args: unknown;
  answer: Answer;
}

export interface OpenOptions {
  colorScheme?: "light" | "dark";
  reducedMotion?: "reduce" | "no-preference";
  clipboard?: boolean;
  // The page is served with a permissions policy under which Chromium refuses clipboard writes.
  refuseClipboard?: boolean;
  // Runs against the harness before the page loads (stored settings, fakes, holds).
  before?: (app: App) => Promise<void> | void;
}

export class App {
  readonly calls: Call[] = [];
  // Every call in the order the page sent it, recorded before it is answered.
  readonly sent: Array<{ cmd: string; args: unknown }> = [];
  readonly problems: string[] = [];
  // Chromium's console reports of a refusal the test asked for (refuseClipboard).
  readonly refusals: string[] = [];
  private holds = new Map<string, { release: () => void; gate: Promise<void> }>();
  private overrides = new Map<string, Answer>();
  private delivering: Promise<unknown> = Promise.resolve();
  private waiting: Array<[string, string]> = [];
  private heldEvents: Array<[string, unknown]> | null = null;

  constructor(
    readonly page: Page,
    readonly context: BrowserContext,
    readonly harness: Harness,
    readonly origin: string,
    private closeServer: () => Promise<void>,
  ) {}

  // The calls of one command the page made, with their arguments and answers.
  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  sentOf(cmd: string): unknown[] {
    return this.sent.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  // Calls of `cmd` wait until release(cmd).
  hold(cmd: string): void {
    let release = () => undefined as void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    this.holds.set(cmd, { release, gate });
  }

  release(cmd: string): void {
    this.holds.get(cmd)?.release();
    this.holds.delete(cmd);
  }

  // Only where the back end cannot fail on demand: the test says why.
  fail(cmd: string, error: unknown): void {
    this.overrides.set(cmd, { ok: false, error });
  }

  report(script: unknown): Promise<unknown> {
    return this.harness.call("harness_report", script);
  }

  menu(id: string): Promise<unknown> {
    return this.harness.call("harness_choose_menu_item", { id });
  }

  shellRecords(kind?: string): Line[] {
    return this.harness.shellRecords(kind);
  }

  async forward(message: { cmd: string; args?: unknown }): Promise<Answer> {
    const { cmd } = message;
    const args = message.args ?? {};
    this.sent.push({ cmd, args });
    const held = this.holds.get(cmd);
    if (held) await held.gate;
    // The window hands answers and events to the page in the order the back end sent them, so
    // an answer here waits until the events written before it have been delivered.
    const answer: Answer = this.overrides.get(cmd) ?? (await this.harness.send(cmd, args, () => this.delivering));
    this.calls.push({ cmd, args, answer });
    return answer;
  }

  // Events the harness writes from now on wait until releaseEvents(), and answers no longer wait
  // for them: the page then reads state the back end has written before the events that tell of
  // it, as when a read runs between a log line's insert and its event.
  holdEvents(): void {
    this.heldEvents ??= [];
  }

  // Delivers the held events in their order; resolves once the page has them.
  async releaseEvents(): Promise<void> {
    const held = this.heldEvents ?? [];
    this.heldEvents = null;
    for (const [event, payload] of held) this.deliver(event, payload);
    await this.delivering;
  }

  // In the order the harness wrote them. The events that wait while one evaluation runs go
  // together in the next, so that a burst is not carried one round trip per event.
  deliver(event: string, payload: unknown): void {
    if (this.heldEvents) {
      this.heldEvents.push([event, payload]);
      return;
    }
    this.waiting.push([event, JSON.stringify(payload)]);
    if (this.waiting.length > 1) return;
    this.delivering = this.delivering
      .then(() =>
        this.page.evaluate((events) => {
          const ipc = window.__TARNWELL_IPC__ as unknown as { deliver: (e: string, p: string) => void } | undefined;
          for (const [name, text] of events) ipc?.deliver(name, text);
        }, this.waiting.splice(0)),
      )
      .catch(() => undefined);
  }

  async violations(): Promise<string[]> {
    return this.page.evaluate(() => (window as unknown as { __violations?: string[] }).__violations ?? []).catch(() => []);
  }

  async close(artifact: string | null): Promise<void> {
    const violations = await this.violations();
    if (artifact) {
      const dir = join(buildDir(), "artifacts", "ui");
      mkdirSync(dir, { recursive: true });
      await this.page.screenshot({ path: join(dir, `${artifact}.png`) }).catch(() => undefined);
      await this.context.tracing.stop({ path: join(dir, `${artifact}.zip`) }).catch(() => undefined);
      writeFileSync(join(dir, `${artifact}.log`), this.harness.stderr.join(""));
    } else {
      await this.context.tracing.stop().catch(() => undefined);
    }
    await this.context.close();
    await this.harness.stop();
    await this.closeServer();
    expect([...this.problems, ...violations.map((v) => `policy violation: ${v}`)]).toEqual([]);
  }
}

async function openApp(browser: Browser, options: OpenOptions): Promise<App> {
  const server = await serveDist(options.refuseClipboard ? { "Permissions-Policy": "clipboard-write=()" } : {});
  const context = await browser.newContext({
    locale: "en-US",
    timezoneId: "UTC",
    colorScheme: options.colorScheme ?? "light",
    reducedMotion: options.reducedMotion ?? "no-preference",
    viewport: { width: 1280, height: 820 },
  });
  if (options.clipboard) await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.origin });
  await context.tracing.start({ screenshots: true, snapshots: true });
  const page = await context.newPage();
  const harness = new Harness();
  const app = new App(page, context, harness, server.origin, server.close);
  page.on("pageerror", (error) => app.problems.push(`page error: ${error.message}`));
  const refusal = options.refuseClipboard ? /^Permissions policy violation: The Clipboard API has been blocked/ : null;
  page.on("console", (message) => {
    // Chromium asks for a favicon the page never names.
    if (message.type() !== "error" || message.location().url.endsWith("/favicon.ico")) return;
    if (refusal?.test(message.text())) app.refusals.push(message.text());
    else app.problems.push(`console error: ${message.text()} (${message.location().url})`);
  });
  harness.onEvent = (event, payload) => app.deliver(event, payload);
  // The shell answers with the answer's JSON text, which the bridge script parses.
  await page.exposeBinding("__tarnwellPost", async (_source, message: string) =>
    JSON.stringify(await app.forward(JSON.parse(message))),
  );
  // The shell's message handler over the binding, then the shell's own bridge script.
  await page.addInitScript(() => {
      const w = window as unknown as Record<string, unknown> & { __violations: string[] };
      w.__violations = [];
      document.addEventListener("securitypolicyviolation", (e) =>
        w.__violations.push(`${e.violatedDirective} ${e.blockedURI}`),
      );
      // As the shell does: the call is taken, and its answer goes to the bridge's answer() later.
      type Bridge = { answer: (page: string, id: number, text: string) => void };
      const post = (call: { page: string; id: number; message: string }) => {
        void (w.__tarnwellPost as (m: string) => Promise<string>)(call.message).then((text) =>
          (w.__TARNWELL_BRIDGE__ as Bridge).answer(call.page, call.id, text),
        );
      };
      Object.defineProperty(window, "webkit", {
        value: { messageHandlers: { tarnwell: { postMessage: post } } },
      });
  });
  await page.addInitScript({ content: bridgeScript });
  await options.before?.(app);
  await page.goto(`${server.origin}/index.html`);
  return app;
}

// Per test file: one browser; each test opens its own app (own harness, own data folder).
export function appSuite() {
  let browser: Browser;
  const opened: App[] = [];
  beforeAll(async () => {
    browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: chromiumFlags });
  });
  afterAll(async () => {
    await browser?.close();
  });
  afterEach(async (context) => {
    const failed = context.task.result?.state === "fail";
    const name = context.task.name.replace(/[^a-z0-9]+/gi, "-").slice(0, 80);
    for (const app of opened.splice(0)) await app.close(failed ? name : null);
  });
  return {
    open: async (options: OpenOptions = {}) => {
      const app = await openApp(browser, options);
      opened.push(app);
      return app;
    },
  };
}
