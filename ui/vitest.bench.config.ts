import { defineConfig } from "vitest/config";

// Benchmarks run by hand (bench/*.bench.ts): the built interface in Chromium against the built
// tarnwell-harness, as the browser suite runs it. They print figures and assert none.
export default defineConfig({
  test: {
    environment: "node",
    include: ["bench/**/*.bench.ts"],
    testTimeout: 600_000,
    hookTimeout: 60_000,
    maxWorkers: 1,
  },
});
