// What the clone wizard derives from its store: reachable steps, the request, the texts of a report.
import { counted } from "../../lib/format";
import type { AppError, ClonePlan, CloneRequest, DestinationMode, DestructiveConfirmation, ValidationCheck } from "../../lib/types";

export interface WizardChoices {
  sourceProfileId: string | null;
  sourceDatabase: string | null;
  destinationProfileId: string | null;
  destinationDatabase: string;
  destinationInfo: { mode: DestinationMode } | null;
  backupDestination: boolean;
  reportMode: DestinationMode | null;
}

export function maxReachableStep(state: {
  operationId: string | null;
  report: ClonePlan | null;
  destinationInfo: { mode: DestinationMode } | null;
  sourceInfo: unknown;
}): number {
  if (state.operationId) return 4;
  if (state.report?.canProceed) return 3;
  if (state.destinationInfo && state.destinationInfo.mode !== "blocked") return 2;
  if (state.sourceInfo) return 1;
  return 0;
}

// Either the inspection or the last report may know that a local database gets replaced.
export function offersBackup(state: Pick<WizardChoices, "destinationInfo" | "reportMode">): boolean {
  return state.destinationInfo?.mode === "replace_local" || state.reportMode === "replace_local";
}

export function buildCloneRequest(state: WizardChoices): CloneRequest | null {
  const { sourceProfileId, sourceDatabase, destinationProfileId, destinationDatabase } = state;
  if (!sourceProfileId || !sourceDatabase || !destinationProfileId || !destinationDatabase) return null;
  return {
    sourceProfileId,
    sourceDatabase,
    destinationProfileId,
    destinationDatabase,
    backupDestination: offersBackup(state) && state.backupDestination,
  };
}

export function sameRequest(a: CloneRequest | null, b: CloneRequest | null): boolean {
  if (!a || !b) return a === b;
  return (
    a.sourceProfileId === b.sourceProfileId &&
    a.sourceDatabase === b.sourceDatabase &&
    a.destinationProfileId === b.destinationProfileId &&
    a.destinationDatabase === b.destinationDatabase &&
    a.backupDestination === b.backupDestination
  );
}

export function reportSummary(report: ClonePlan): string {
  if (report.canProceed) {
    const warnings = report.checks.filter((c) => c.status === "warning").length;
    return `All mandatory checks passed${warnings > 0 ? ` with ${counted(warnings, "warning", "warnings")}` : ""}.`;
  }
  const failed = report.checks.filter((c) => c.mandatory && c.status === "failed").length;
  const what = failed > 0 ? `${counted(failed, "mandatory check", "mandatory checks")} failed.` : "The clone cannot proceed.";
  return `${what} The clone is disabled.`;
}

function checkLine(check: ValidationCheck): string {
  const line = `[${check.status.toUpperCase()}] ${check.label}: ${check.message}`;
  return check.details.length ? `${line}\n    ${check.details.join("\n    ")}` : line;
}

export function validationReportText(report: ClonePlan): string {
  return report.checks.map(checkLine).join("\n");
}

export function startConfirmation(report: ClonePlan, typed: string, acknowledged: boolean): DestructiveConfirmation | null {
  if (!report.requiresDestructiveConfirmation || !report.destructiveToken) return null;
  return { token: report.destructiveToken, typedDatabaseName: typed, acknowledgedDataLoss: acknowledged };
}

export function canStart(report: ClonePlan, typed: string, acknowledged: boolean): boolean {
  if (!report.canProceed) return false;
  if (!report.requiresDestructiveConfirmation) return true;
  return typed === report.destination?.database && acknowledged;
}

export function offersRevalidation(error: AppError): boolean {
  return /expired|already used|validate again/i.test(error.message);
}

// 5 marks a completed clone: every step then shows its check mark.
export function currentStepOf(operationId: string | null, finishedStatus: string | null, step: number): number {
  if (operationId) return finishedStatus === "completed" ? 5 : 4;
  return step;
}

export type DestinationKind = "new" | "existing";

// The destination step shows a name in its field or its select; until that is the name the store
// holds (checked, or picked from the list), what stands below belongs to another name and must
// not be shown or continued with. Answers the line that says what to do, or null.
export function uncheckedDestinationText(kind: DestinationKind, shown: string, chosen: string, listed: boolean): string | null {
  if (kind === "existing") return listed ? null : "Choose a database before you continue.";
  return shown === chosen ? null : "Check the name before you continue.";
}
