import { describe, expect, it } from "vitest";
import { operation } from "../src/test/records";
import { Harness } from "./support/harness";
import { shapeDifferences } from "./support/contract";

// The operation records the unit tests build against the real back end's.
describe("record contract", () => {
  it("an operation has the keys and JSON types of the finished record the engine sends", async () => {
    const harness = new Harness();
    try {
      await harness.call("harness_report", {
        operationId: "contract-1",
        insert: { sourceDatabase: "crm", destinationDatabase: "crm_copy" },
        steps: [{ finish: "completed" }],
      });
      await harness.waitForRecords((records) => records.some((r) => r.event === "clone://finished"));
      const finished = harness.records.find((r) => r.event === "clone://finished")!.payload as Record<string, unknown>;
      expect(shapeDifferences(operation(), finished)).toEqual([]);
    } finally {
      await harness.stop();
    }
  });

  it("an operation has the keys and JSON types of what active_operations answers", async () => {
    const harness = new Harness();
    try {
      await harness.call("harness_report", {
        operationId: "contract-2",
        insert: { sourceDatabase: "crm", destinationDatabase: "crm_copy" },
        steps: [{ enterStage: "exporting", title: "Exporting" }],
      });
      await harness.call("harness_fake_running", { id: "contract-2" });
      const real = await harness.call<Array<Record<string, unknown>>>("active_operations");
      expect(real.map((running) => running.id)).toEqual(["contract-2"]);
      expect(shapeDifferences(operation(), real[0])).toEqual([]);
      await harness.call("cancel_clone", { operationId: "contract-2" });
    } finally {
      await harness.stop();
    }
  });
});
