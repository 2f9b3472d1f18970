import { defineConfig } from "vitest/config";

// The browser suite: the built interface in Chromium against the built tarnwell-harness.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.test.ts"],
    testTimeout: 120_000,
    hookTimeout: 60_000,
    // Each file starts a browser and a harness per test; the machine is shared.
    maxWorkers: 2,
  },
});
