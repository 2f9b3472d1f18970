import { beforeEach, describe, expect, it } from "vitest";
import { initialWizard, useCloneWizardStore } from "./cloneWizard";
import { useProfileStore } from "./profiles";
import { profile } from "../test/records";
import type { ClonePlan, DestinationInspection, SourceInspection } from "../lib/types";

const wizard = () => useCloneWizardStore.getState();
const saved = (id: string, name: string, updatedAt: string) => ({ ...profile(id, name), updatedAt });
const sourceInfo = (name: string) => ({ name }) as SourceInspection;
const destinationInfo = (database: string) => ({ database, mode: "create_new" }) as DestinationInspection;
const report = { planId: "p", destinationMode: "create_new", canProceed: true } as ClonePlan;

// Source "s" and destination "d" inspected, validated, on the Confirm step.
function chosen() {
  useProfileStore.setState({
    profiles: [saved("d", "Destination", "2026-03-01T10:00:00.000Z"), saved("s", "Source", "2026-03-01T10:00:00.000Z")],
    loaded: true,
  });
  useCloneWizardStore.setState({
    ...initialWizard,
    sourceProfileId: "s",
    sourceDatabase: "shop",
    sourceInfo: sourceInfo("shop"),
    destinationProfileId: "d",
    destinationDatabase: "shop",
    destinationInfo: destinationInfo("shop"),
    report,
    reportMode: "create_new",
    step: 3,
  });
}

beforeEach(chosen);

describe("the wizard follows its profiles", () => {
  it.each([
    ["the destination", "d", { step: 1, sourceInfo: sourceInfo("shop"), destinationInfo: null }],
    ["the source", "s", { step: 0, sourceInfo: null, destinationInfo: destinationInfo("shop") }],
  ])("a saved edit of %s drops its inspection and the report and goes back to its step", (_, id, expected) => {
    const before = { source: wizard().sourceRevision, destination: wizard().destinationRevision };
    useProfileStore.getState().upsert(saved(id, id === "d" ? "Destination" : "Source", "2026-03-01T11:00:00.000Z"));
    expect(wizard()).toMatchObject({ ...expected, report: null, reportMode: null, sourceProfileId: "s", destinationProfileId: "d" });
    expect(wizard().sourceRevision - before.source).toBe(id === "s" ? 1 : 0);
    expect(wizard().destinationRevision - before.destination).toBe(id === "d" ? 1 : 0);
  });

  it("an inspection asked before the edit is dropped; one asked after it is kept", () => {
    useCloneWizardStore.setState({ destinationInfo: null, step: 1 });
    const asked = wizard().destinationRevision;
    useProfileStore.getState().upsert(saved("d", "Destination", "2026-03-01T11:00:00.000Z"));
    const fresh = wizard().destinationRevision;
    wizard().setDestinationInfo(destinationInfo("fresh"), fresh);
    wizard().setDestinationInfo(destinationInfo("stale"), asked);
    expect(wizard().destinationInfo).toEqual(destinationInfo("fresh"));
  });

  it("a deleted profile is no longer chosen; the destination keeps its name", () => {
    useProfileStore.getState().remove("d");
    expect(wizard()).toMatchObject({ step: 1, destinationProfileId: null, destinationDatabase: "shop", destinationInfo: null, report: null });
    useProfileStore.getState().remove("s");
    expect(wizard()).toMatchObject({ step: 0, sourceProfileId: null, sourceDatabase: null, sourceInfo: null });
  });

  it("keeps everything for a reload with a test's result, another profile's edit, or a started clone", () => {
    const kept = wizard();
    const tested = { ...saved("d", "Destination", "2026-03-01T10:00:00.000Z"), lastTestOk: true };
    useProfileStore.setState({ profiles: [tested, saved("s", "Source", "2026-03-01T10:00:00.000Z")] });
    useProfileStore.getState().upsert(saved("x", "Other", "2026-03-01T12:00:00.000Z"));
    expect(wizard()).toBe(kept);

    useCloneWizardStore.setState({ operationId: "op-1" });
    const running = wizard();
    useProfileStore.getState().upsert(saved("d", "Destination", "2026-03-01T11:00:00.000Z"));
    expect(wizard()).toBe(running);
  });
});

describe("a change of source", () => {
  it.each([
    ["drops a name proposed from the old source", true, "ärzte", { destinationDatabase: "", destinationInfo: null, backupDestination: false }],
    ["keeps a name of the user's own", false, "ärzte", { destinationDatabase: "shop", destinationInfo: destinationInfo("shop"), backupDestination: true }],
    ["keeps the proposal when the source stays", true, "shop", { destinationDatabase: "shop", destinationInfo: destinationInfo("shop") }],
  ])("%s", (_, proposed, database, expected) => {
    useCloneWizardStore.setState({ destinationProposed: proposed, backupDestination: true, destinationDraft: "typed" });
    wizard().setSource("s", database);
    expect(wizard()).toMatchObject({ ...expected, destinationProfileId: "d", destinationDraft: "typed", report: null });
  });
});
