import { beforeEach, describe, expect, it } from "vitest";
import type { ClonePlan, ValidationCheck } from "../../lib/types";
import { useCloneWizardStore } from "../../stores/cloneWizard";
import { validateDatabaseNameInput } from "./databaseName";
import {
  buildCloneRequest,
  canStart,
  currentStepOf,
  maxReachableStep,
  offersRevalidation,
  reportSummary,
  startConfirmation,
  uncheckedDestinationText,
  validationReportText,
  type WizardChoices,
} from "./wizard";

const CHARS = "Use only letters, digits, '_', '$' and '-' (max 64)";

describe("validateDatabaseNameInput", () => {
  it.each([
    ["", "Database name is required"],
    ["shop", null],
    ["Café_2024-x$", null],
    ["ÜberDaten_1", null],
    ["a".repeat(64), null],
    ["a".repeat(65), CHARS],
    ["𝒜".repeat(64), null],
    ["𝒜".repeat(65), CHARS],
    ["٣٤x", null],
    ["shop copy", CHARS],
    ["shop.copy", CHARS],
    ["shop`", CHARS],
    ["-shop", "Must not start with '-'"],
    ["12345", "Must not consist only of digits"],
    ["١٢٣", null],
    ["information_schema", "System schemas cannot be used"],
    ["Information_Schema", "System schemas cannot be used"],
    ["MYSQL", "System schemas cannot be used"],
    ["Sys", "System schemas cannot be used"],
    ["performance_schema", "System schemas cannot be used"],
    ["ſys", null],
    ["sys2", null],
  ])("%j → %j", (name, expected) => {
    expect(validateDatabaseNameInput(name)).toBe(expected);
  });
});

function plan(overrides: Partial<ClonePlan> = {}): ClonePlan {
  return {
    planId: "plan-1",
    request: {
      sourceProfileId: "s",
      sourceDatabase: "shop",
      destinationProfileId: "d",
      destinationDatabase: "shop",
      backupDestination: false,
    },
    checks: [],
    canProceed: true,
    source: null,
    destination: null,
    destinationMode: "create_new",
    destinationIsRemote: false,
    requiresDestructiveConfirmation: false,
    destructiveToken: null,
    estimatedSizeBytes: 0,
    expiresAt: "2026-03-01T10:15:00+00:00",
    ...overrides,
  };
}

function check(status: ValidationCheck["status"], mandatory = true, details: string[] = []): ValidationCheck {
  return { id: status, label: `L-${status}`, status, message: `M-${status}`, details, mandatory };
}

const choices: WizardChoices = {
  sourceProfileId: "s",
  sourceDatabase: "shop",
  destinationProfileId: "d",
  destinationDatabase: "shop",
  destinationInfo: { mode: "create_new" },
  backupDestination: true,
  reportMode: null,
};

describe("buildCloneRequest", () => {
  it.each<[string, Partial<WizardChoices>, boolean | null]>([
    ["backup ticked for a new database", {}, false],
    ["replace_local inspection", { destinationInfo: { mode: "replace_local" } }, true],
    ["replace_local only in the last report", { destinationInfo: { mode: "import_into_empty" }, reportMode: "replace_local" }, true],
    ["replace_local, backup not ticked", { destinationInfo: { mode: "replace_local" }, backupDestination: false }, false],
    ["no destination name", { destinationDatabase: "" }, null],
    ["no source database", { sourceDatabase: null }, null],
    ["no source profile", { sourceProfileId: null }, null],
  ])("%s", (_, change, backup) => {
    const request = buildCloneRequest({ ...choices, ...change });
    expect(request === null ? null : request.backupDestination).toBe(backup);
  });
});

describe("report mode in the store", () => {
  beforeEach(() => useCloneWizardStore.getState().reset());

  it("survives the backup choice and setReport(null), not a changed source or destination", () => {
    const store = useCloneWizardStore.getState();
    store.setReport(plan({ destinationMode: "replace_local" }));
    store.setBackup(true);
    expect(useCloneWizardStore.getState()).toMatchObject({ report: null, reportMode: "replace_local" });
    store.setReport(null);
    expect(useCloneWizardStore.getState().reportMode).toBe("replace_local");
    store.setDestination("d", "other");
    expect(useCloneWizardStore.getState().reportMode).toBe(null);
    store.setReport(plan({ destinationMode: "replace_local" }));
    store.setSource("s", "x");
    expect(useCloneWizardStore.getState().reportMode).toBe(null);
  });
});

describe("maxReachableStep and currentStepOf", () => {
  const none = { operationId: null, report: null, destinationInfo: null, sourceInfo: null };
  it.each<[string, Record<string, unknown>, number]>([
    ["nothing", {}, 0],
    ["source inspected", { sourceInfo: {} }, 1],
    ["blocked destination", { sourceInfo: {}, destinationInfo: { mode: "blocked" } }, 1],
    ["usable destination", { sourceInfo: {}, destinationInfo: { mode: "create_new" } }, 2],
    ["report that cannot proceed", { destinationInfo: { mode: "create_new" }, report: plan({ canProceed: false }) }, 2],
    ["report that can proceed", { report: plan() }, 3],
    ["started", { operationId: "op" }, 4],
  ])("%s → %d", (_, state, expected) => {
    expect(maxReachableStep({ ...none, ...state } as Parameters<typeof maxReachableStep>[0])).toBe(expected);
  });

  it.each([
    [null, null, 2, 2],
    ["op", null, 2, 4],
    ["op", "failed", 0, 4],
    ["op", "completed", 0, 5],
  ])("operation %j finished %j step %d → %d", (op, status, step, expected) => {
    expect(currentStepOf(op, status, step)).toBe(expected);
  });
});

describe("report texts", () => {
  it.each<[string, Partial<ClonePlan>, string]>([
    ["clean pass", { checks: [check("passed")] }, "All mandatory checks passed."],
    ["one warning", { checks: [check("warning"), check("passed")] }, "All mandatory checks passed with 1 warning."],
    ["two warnings", { checks: [check("warning"), check("warning", false), check("passed")] }, "All mandatory checks passed with 2 warnings."],
    ["one mandatory failure", { canProceed: false, checks: [check("failed")] }, "1 mandatory check failed. The clone is disabled."],
    [
      "mandatory failures",
      { canProceed: false, checks: [check("failed"), check("failed"), check("failed", false)] },
      "2 mandatory checks failed. The clone is disabled.",
    ],
    ["no mandatory failure", { canProceed: false, checks: [check("failed", false)] }, "The clone cannot proceed. The clone is disabled."],
  ])("%s", (_, change, expected) => {
    expect(reportSummary(plan(change))).toBe(expected);
  });

  it("copies one line per check with indented details", () => {
    const text = validationReportText(plan({ checks: [check("passed"), check("failed", true, ["a", "b"])] }));
    expect(text).toBe("[PASSED] L-passed: M-passed\n[FAILED] L-failed: M-failed\n    a\n    b");
  });
});

describe("start", () => {
  const destructive = plan({
    requiresDestructiveConfirmation: true,
    destructiveToken: "tok",
    destination: { database: "Shop" } as ClonePlan["destination"],
  });

  it.each([
    ["Shop", true, true],
    ["shop", true, false],
    ["Shop ", true, false],
    [" Shop", true, false],
    ["Shop", false, false],
  ])("typed %j, box %s → %s", (typed, box, expected) => {
    expect(canStart(destructive, typed, box)).toBe(expected);
  });

  it("refuses a plan that cannot proceed and allows a non-destructive one", () => {
    expect(canStart(plan({ canProceed: false }), "", false)).toBe(false);
    expect(canStart(plan(), "", false)).toBe(true);
  });

  it("sends the confirmation only for a destructive plan with a token", () => {
    expect(startConfirmation(destructive, "Shop", true)).toEqual({ token: "tok", typedDatabaseName: "Shop", acknowledgedDataLoss: true });
    expect(startConfirmation({ ...destructive, destructiveToken: null }, "Shop", true)).toBe(null);
    expect(startConfirmation(plan({ destructiveToken: "tok" }), "x", true)).toBe(null);
  });

  it.each([
    ["The plan has expired", true],
    ["Plan was ALREADY USED", true],
    ["Unknown plan: Validate Again", true],
    ["Another clone runs on this destination", false],
  ])("%j offers validate again: %s", (message, expected) => {
    expect(offersRevalidation({ code: "validation", message })).toBe(expected);
  });
});

describe("uncheckedDestinationText", () => {
  const CHECK = "Check the name before you continue.";
  const CHOOSE = "Choose a database before you continue.";
  it.each([
    ["new, the checked name shown", "new", "shop_copy", "shop_copy", false, null],
    ["new, a draft over the checked name", "new", "bad/name.", "shop_copy", false, CHECK],
    ["new, a valid name not checked yet", "new", "fresh", "shop_copy", false, CHECK],
    ["new, the field cleared", "new", "", "shop_copy", false, CHECK],
    ["new, nothing typed or chosen", "new", "", "", false, null],
    ["new, a name the list holds", "new", "shop", "shop", true, null],
    ["existing, the chosen name listed", "existing", "shop", "shop", true, null],
    ["existing, nothing picked", "existing", "shop_copy2", "shop_copy2", false, CHOOSE],
  ] as const)("%s", (_name, kind, shown, chosen, listed, expected) => {
    expect(uncheckedDestinationText(kind, shown, chosen, listed)).toBe(expected);
  });
});
