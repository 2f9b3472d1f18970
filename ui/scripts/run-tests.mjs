// Lints and runs the Vitest suite once, or with --e2e the browser suite (vitest.e2e.config.ts),
// and ends with a plain "N passed, N failed" line for CI.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const e2e = process.argv.includes("--e2e");
let lintOk = true;
if (!e2e) {
  const lint = spawnSync(process.execPath, ["node_modules/eslint/bin/eslint.js", "."], { stdio: "inherit" });
  lintOk = lint.status === 0;
  if (!lintOk) console.error("lint failed");
}

const dir = mkdtempSync(join(tmpdir(), "tarnwell-ui-test-"));
const report = join(dir, "report.json");
const config = e2e ? ["--config", "vitest.e2e.config.ts"] : [];
// Test files named on the command line (npm run test:e2e -- e2e/start.e2e.test.ts) run alone.
const files = process.argv.slice(2).filter((arg) => !arg.startsWith("--"));
const run = spawnSync(
  process.execPath,
  ["node_modules/vitest/vitest.mjs", "run", ...config, ...files, "--reporter=default", "--reporter=json", `--outputFile.json=${report}`],
  { stdio: "inherit", env: { ...process.env, NO_COLOR: "1" } },
);
let passed = 0;
let failed = 0;
try {
  const result = JSON.parse(readFileSync(report, "utf8"));
  passed = result.numPassedTests;
  failed = result.numFailedTests;
  // A file that fails outside its tests (a beforeAll, an import) fails none of them: count it.
  for (const file of result.testResults ?? []) {
    if (file.status === "failed" && !(file.assertionResults ?? []).some((t) => t.status === "failed")) failed += 1;
  }
} catch {
  failed = Math.max(failed, 1);
}
rmSync(dir, { recursive: true, force: true });
console.log(`${passed} passed, ${failed} failed`);
process.exit(lintOk && run.status === 0 && failed === 0 ? 0 : 1);
