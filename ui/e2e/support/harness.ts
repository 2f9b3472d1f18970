// Runs the built tarnwell-harness with --test-commands as a child process and speaks its JSON
// lines: calls in, answers, events and shell records out.
import { spawn, spawnSync, type ChildProcessWithoutNullStreams } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, mkdirSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";

export const repoRoot = fileURLToPath(new URL("../../..", import.meta.url)).replace(/\/$/, "");

export function buildDir(): string {
  return resolve(process.env.TARNWELL_BUILD_DIR ?? join(repoRoot, "build"));
}

export type Answer = { ok: true; value: unknown } | { ok: false; error: unknown };
export type Line = Record<string, unknown>;

// The test services' addresses (scripts/test-services), as KEY=VALUE lines.
export function serviceEnv(): Record<string, string> {
  const file = process.env.TARNWELL_TEST_ENV;
  if (!file || !existsSync(file)) return {};
  const env: Record<string, string> = {};
  for (const line of readFileSync(file, "utf8").split("\n")) {
    const at = line.indexOf("=");
    if (at > 0) env[line.slice(0, at)] = line.slice(at + 1);
  }
  return env;
}

// A Secret Service of one harness's own: a private session bus with an unlocked gnome-keyring.
// The application's start-up sweeps away the secrets of profiles its own store does not hold,
// so harnesses running side by side on one keyring would delete each other's passwords.
const keyringScript = `
dir=$1
mkdir -p "$dir/home/.local/share" "$dir/home/.config" "$dir/home/.cache" "$dir/run"
chmod 700 "$dir/run"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" </dev/null >"$dir/bus.log" 2>&1 &
echo $!
for _ in $(seq 600); do [ -S "$dir/bus" ] && break; sleep 0.05; done
printf 'private-keyring-pw' | HOME="$dir/home" XDG_DATA_HOME="$dir/home/.local/share" \
  XDG_CONFIG_HOME="$dir/home/.config" XDG_CACHE_HOME="$dir/home/.cache" XDG_RUNTIME_DIR="$dir/run" \
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$dir/keyring.log" 2>&1 &
echo $!
for _ in $(seq 600); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && exit 0
  sleep 0.05
done
echo "the private keyring did not start" >&2
exit 1
`;

function startKeyring(dir: string): { address: string; pids: number[] } {
  const run = spawnSync("bash", ["-c", keyringScript, "keyring", dir], { encoding: "utf8" });
  const pids = (run.stdout ?? "").split("\n").filter(Boolean).map(Number);
  if (run.status !== 0) {
    stopAll(pids);
    throw new Error(`${run.stderr}${readFileSync(join(dir, "keyring.log"), { encoding: "utf8", flag: "a+" })}`);
  }
  return { address: `unix:path=${join(dir, "bus")}`, pids };
}

// The keyring before its bus.
function stopAll(pids: number[]) {
  for (const pid of [...pids].reverse()) {
    try {
      process.kill(pid, "SIGTERM");
    } catch {
      // Already gone.
    }
  }
}

const ended: Answer = { ok: false, error: { code: "internal", message: "the harness has ended" } };

export class Harness {
  readonly home: string;
  private child: ChildProcessWithoutNullStreams;
  private nextId = 1;
  private pending = new Map<number, (answer: Answer) => void>();
  private lineWaiters: Array<() => void> = [];
  readonly records: Line[] = [];
  readonly stderr: string[] = [];
  readonly exited: Promise<number | null>;
  private keyringPids: number[];
  onEvent: (event: string, payload: unknown) => void = () => undefined;

  constructor() {
    this.home = mkdtempSync(join(tmpdir(), "tarnwell-e2e-"));
    const xdg = (name: string) => {
      const dir = join(this.home, name);
      mkdirSync(dir, { recursive: true });
      return dir;
    };
    const keyring = startKeyring(xdg(".keyring"));
    this.keyringPids = keyring.pids;
    const env = {
      ...process.env,
      ...serviceEnv(),
      DBUS_SESSION_BUS_ADDRESS: keyring.address,
      HOME: this.home,
      XDG_DATA_HOME: xdg(".local/share"),
      XDG_CONFIG_HOME: xdg(".config"),
      XDG_CACHE_HOME: xdg(".cache"),
      TMPDIR: xdg("tmp"),
    };
    this.child = spawn(join(buildDir(), "tarnwell-harness"), ["--test-commands"], { env, stdio: "pipe" });
    this.exited = new Promise((resolveExit) => this.child.on("exit", (code) => resolveExit(code)));
    // A harness that has quit answers nothing more: its callers learn so instead of waiting.
    void this.exited.then(() => {
      for (const done of this.pending.values()) done(ended);
      this.pending.clear();
    });
    this.child.stdin.on("error", () => undefined);
    this.child.stderr.setEncoding("utf8");
    this.child.stderr.on("data", (chunk: string) => this.stderr.push(chunk));
    createInterface({ input: this.child.stdout }).on("line", (text) => this.keep(text));
  }

  private keep(text: string) {
    let line: Line;
    try {
      line = JSON.parse(text) as Line;
    } catch {
      return;
    }
    if (typeof line.id === "number" && "ok" in line) {
      const done = this.pending.get(line.id);
      this.pending.delete(line.id);
      done?.(line.ok ? { ok: true, value: line.value } : { ok: false, error: line.error });
    } else {
      this.records.push(line);
      if (typeof line.event === "string") this.onEvent(line.event, line.payload);
    }
    const waiters = this.lineWaiters;
    this.lineWaiters = [];
    waiters.forEach((wake) => wake());
  }

  // With `afterEvents`, the answer waits for what it returns, taken when the answer's line is read:
  // the delivery of the events the harness wrote before it.
  send(cmd: string, args: unknown = {}, afterEvents?: () => Promise<unknown>): Promise<Answer> {
    const id = this.nextId++;
    return new Promise((resolveAnswer) => {
      if (this.child.exitCode !== null || this.child.signalCode !== null) {
        resolveAnswer(ended);
        return;
      }
      this.pending.set(
        id,
        afterEvents ? (answer) => void afterEvents().then(() => resolveAnswer(answer)) : resolveAnswer,
      );
      this.child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });
  }

  // A call that must succeed.
  async call<T = unknown>(cmd: string, args: unknown = {}): Promise<T> {
    const answer = await this.send(cmd, args);
    if (!answer.ok) throw new Error(`${cmd} failed: ${JSON.stringify(answer.error)}`);
    return answer.value as T;
  }

  shellRecords(kind?: string): Line[] {
    return this.records.filter((r) => typeof r.shell === "string" && (!kind || r.shell === kind));
  }

  // Waits until `test` holds for the records, for a bounded time against hangs.
  async waitForRecords(test: (records: Line[]) => boolean, timeoutMs = 10_000): Promise<void> {
    const deadline = Date.now() + timeoutMs;
    while (!test(this.records)) {
      const left = deadline - Date.now();
      if (left <= 0) throw new Error("the harness did not write the expected records");
      await new Promise<void>((wake) => {
        const timer = setTimeout(wake, left);
        this.lineWaiters.push(() => {
          clearTimeout(timer);
          wake();
        });
      });
    }
  }

  // The exit code once the process has ended by itself, or "running" after `timeoutMs` (a bound
  // against hangs).
  async exitedWithin(timeoutMs: number): Promise<number | null | "running"> {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const late = new Promise<"running">((wake) => (timer = setTimeout(() => wake("running"), timeoutMs)));
    const outcome = await Promise.race([this.exited, late]);
    clearTimeout(timer);
    return outcome;
  }

  async stop(): Promise<number | null> {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.stdin.end();
      const timer = setTimeout(() => this.child.kill("SIGKILL"), 10_000);
      await this.exited;
      clearTimeout(timer);
    }
    stopAll(this.keyringPids);
    rmSync(this.home, { recursive: true, force: true });
    return this.child.exitCode;
  }
}
