import { describe, expect, it } from "vitest";
import { Harness } from "./support/harness";
import { runningOperation, shapeDifferences } from "./support/contract";

// The fakes of contract.ts against the real back end's records.
describe("recorded-contract fakes", () => {
  it("a running operation has the keys and JSON types of the finished record the engine sends", async () => {
    const harness = new Harness();
    try {
      await harness.call("harness_report", {
        operationId: "contract-1",
        insert: { sourceDatabase: "crm", destinationDatabase: "crm_copy" },
        steps: [{ finish: "completed" }],
      });
      await harness.waitForRecords((records) => records.some((r) => r.event === "clone://finished"));
      const finished = harness.records.find((r) => r.event === "clone://finished")!.payload as Record<string, unknown>;
      expect(shapeDifferences(runningOperation("x", "a", "b"), finished)).toEqual([]);
    } finally {
      await harness.stop();
    }
  });

  it("active_operations answers in the fake's form once it exists", async (context) => {
    const harness = new Harness();
    try {
      await harness.call("harness_report", {
        operationId: "contract-2",
        insert: { sourceDatabase: "crm", destinationDatabase: "crm_copy" },
        steps: [{ enterStage: "exporting", title: "Exporting" }],
      });
      await harness.call("harness_fake_running", { id: "contract-2" });
      const answer = await harness.send("active_operations");
      if (!answer.ok && JSON.stringify(answer.error).includes("not available yet")) {
        context.skip("active_operations is not available yet");
      }
      expect(answer.ok).toBe(true);
      const real = (answer as { value: Array<Record<string, unknown>> }).value;
      expect(real.length).toBeGreaterThan(0);
      for (const operation of real) expect(shapeDifferences(runningOperation("x", "a", "b"), operation)).toEqual([]);
    } finally {
      await harness.stop();
    }
  });
});
