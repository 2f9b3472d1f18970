import { defineConfig } from "vitest/config";

// The browser suite: the built interface in Chromium against the built tarnwell-harness.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.test.ts"],
    testTimeout: 300_000,
    hookTimeout: 60_000,
    // Polls wait on the real back end (keyring, MariaDB, sshd): the 1 s default fails on a busy
    // machine, and 20 s did too at a load of 30 on 8 cores; this is a bound against hangs, not a
    // speed check.
    expect: { poll: { timeout: 60_000 } },
    // Each file starts a browser and a harness per test; the machine is shared.
    maxWorkers: 2,
  },
});
