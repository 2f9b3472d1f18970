// What the progress view shows, derived from the live entry, the loaded record and the clock.
import { formatBytes, formatDuration, formatNumber, MISSING } from "../../lib/format";
import { exportKind, stageLabels, stageOrder } from "../../lib/labels";
import type { CancelPhase, CloneOperation, OperationStage } from "../../lib/types";
import { furthestStage, stalledFor, throughputOf, type LiveOperation } from "../../stores/liveOperations";

export const WORKING_STEPS = 7;

export interface ProgressViewState {
  finished: CloneOperation | null;
  running: boolean;
  currentStage: OperationStage;
  stageIndex: number;
  completed: boolean;
  cancelled: boolean;
  endedBadly: boolean;
  operation: CloneOperation | null;
}

export function progressViewState(entry: LiveOperation | null | undefined, record: CloneOperation | null): ProgressViewState {
  const finished = entry?.finished ?? null;
  // The final record tells where the run ended; before that the view never goes back a stage,
  // whichever of the live entry and the loaded record arrived last.
  const currentStage: OperationStage =
    finished?.stage ?? furthestStage(entry?.progress?.stage, entry?.highestStage, record?.stage) ?? "connecting";
  return {
    finished,
    running: !finished,
    currentStage,
    stageIndex: Math.max(0, stageOrder.indexOf(currentStage)),
    completed: finished?.status === "completed",
    cancelled: finished?.status === "cancelled",
    endedBadly: !!finished && finished.status !== "completed",
    operation: finished ?? record,
  };
}

export type CircleState = "active" | "done" | "failed" | "cancelled";

export function circleState(view: ProgressViewState): CircleState {
  if (view.completed) return "done";
  if (view.cancelled) return "cancelled";
  if (view.finished) return "failed";
  return "active";
}

// An event of an earlier stage never moves the circle: its fraction is for that stage only.
export function circleFraction(view: ProgressViewState, entry: LiveOperation | null | undefined): number | null {
  const progress = entry?.progress;
  if (!view.running || !progress || progress.stage !== view.currentStage) return null;
  return progress.fraction;
}

export function progressTitle(view: ProgressViewState): string {
  if (view.completed) return "Clone completed and verified";
  if (view.cancelled) return "Clone cancelled";
  if (view.finished) return `Failed while ${stageLabels[view.currentStage].toLowerCase()}`;
  return stageLabels[view.currentStage];
}

// The server a streaming stage waits on when its events stop.
function waitedServer(stage: OperationStage): string {
  return stage === "importing" ? "destination" : "source";
}

export function progressSubtitle(view: ProgressViewState, entry: LiveOperation | null | undefined, now: number): string {
  if (view.finished) return `${formatDuration(view.finished.durationMs)} total`;
  const quiet = stalledFor(entry, now);
  if (quiet !== null) {
    return `Waiting for the ${waitedServer(entry!.progress!.stage)} server: no progress for ${formatDuration(quiet)}`;
  }
  return entry?.progress?.message || "Starting…";
}

// What the export file is, as the record knows it.
export function exportFileText(operation: CloneOperation): string {
  const kind = exportKind(operation);
  return kind ? `${kind}, checksummed` : "checksummed";
}

export type ConnectorState = { flowing: boolean; done: boolean; failed: boolean };

const SOURCE_STAGES: OperationStage[] = ["inspecting", "exporting", "verifying_export"];
const DESTINATION_STAGES: OperationStage[] = ["preparing_destination", "importing", "verifying_restore"];

export function sourceActive(view: ProgressViewState): boolean {
  return view.running && SOURCE_STAGES.includes(view.currentStage);
}

export function destinationActive(view: ProgressViewState): boolean {
  return view.running && DESTINATION_STAGES.includes(view.currentStage);
}

export function connectors(view: ProgressViewState): [ConnectorState, ConnectorState] {
  return [
    {
      flowing: sourceActive(view),
      done: view.completed || view.stageIndex > 3,
      failed: view.endedBadly && view.stageIndex <= 3,
    },
    { flowing: destinationActive(view), done: view.completed, failed: view.endedBadly && view.stageIndex > 3 },
  ];
}

export type StageMark = "done" | "current" | "failed" | "pending";

export function stageMark(view: ProgressViewState, position: number): StageMark {
  if (view.completed || position < view.stageIndex) return "done";
  if (view.running && position === view.stageIndex) return "current";
  if (view.endedBadly && position === view.stageIndex) return "failed";
  return "pending";
}

export function timelineFill(view: ProgressViewState): number {
  return view.completed ? 6 : Math.min(view.stageIndex, 6);
}

export function stageDuration(
  view: ProgressViewState,
  entry: LiveOperation | null | undefined,
  stage: OperationStage,
  now: number,
): string | null {
  const record = entry?.stageTimes[stage];
  if (!record) return null;
  const isCurrent = view.running && stage === view.currentStage;
  const end = record.end ?? (isCurrent ? now : undefined);
  if (end === undefined) return null;
  return formatDuration(Math.max(0, end - record.start));
}

export interface Tile {
  label: string;
  value: string;
  sub: string;
}

export function runStatistics(
  view: ProgressViewState,
  entry: LiveOperation | null | undefined,
  now: number,
): Tile[] {
  const op = view.operation;
  if (view.completed && view.finished) {
    const f = view.finished;
    return [
      { label: "Duration", value: formatDuration(f.durationMs), sub: "end to end" },
      { label: "Export size", value: formatBytes(f.exportSizeBytes), sub: exportFileText(f) },
      { label: "Tables", value: formatNumber(f.tableCount), sub: "row counts verified" },
      { label: "Rows imported", value: formatNumber(f.rowsImported), sub: "matched the export" },
    ];
  }
  const stage = view.currentStage;
  const progress = entry?.progress ?? null;
  // An ended operation without a recorded duration shows the dash, not a made-up zero.
  let elapsed: number | null;
  if (view.finished) elapsed = view.finished.durationMs ?? null;
  else {
    const started = op?.startedAt ? Date.parse(op.startedAt) : (entry?.seenAt ?? now);
    elapsed = Math.max(0, now - (Number.isNaN(started) ? now : started));
  }
  let dataSub = "";
  if (progress?.bytesTotal != null) {
    dataSub = `of ${stage === "exporting" ? "~" : ""}${formatBytes(progress.bytesTotal)}`;
  } else if (progress?.itemsDone != null) {
    const total = progress.itemsTotal != null ? ` of ${formatNumber(progress.itemsTotal)}` : "";
    dataSub = `${formatNumber(progress.itemsDone)}${total} ${stage === "importing" ? "statements" : "items"}`;
  }
  const throughput = view.running ? throughputOf(entry, now) : null;
  const stalled = view.running && stalledFor(entry, now) !== null;
  // Nothing is measured once the clone has stopped, nor while a server keeps it waiting.
  const throughputTile = view.finished
    ? { label: "Throughput", value: MISSING, sub: "stopped" }
    : stalled
      ? { label: "Throughput", value: MISSING, sub: "waiting for the server" }
      : throughput != null
      ? { label: "Throughput", value: `${formatBytes(throughput)}/s`, sub: "measured" }
      : { label: "Throughput", value: MISSING, sub: "measuring…" };
  const measurable =
    (stage === "importing" || stage === "verifying_export") &&
    progress?.bytesTotal != null &&
    progress.bytesDone != null &&
    throughput != null &&
    throughput > 0;
  return [
    {
      label: "Elapsed",
      value: formatDuration(elapsed),
      sub: view.finished ? "until it stopped" : "and counting",
    },
    {
      // The SQL text the dump tool produced, or read back from the export: the file's own size,
      // smaller when compressed, is in the exporting message.
      label: stage === "importing" ? "Export read" : stage === "exporting" ? "SQL dumped" : "Data processed",
      value: progress?.bytesDone != null ? formatBytes(progress.bytesDone) : MISSING,
      sub: dataSub,
    },
    throughputTile,
    measurable
      ? {
          label: "Time left",
          value: formatDuration(
            Math.round((Math.max(0, progress!.bytesTotal! - progress!.bytesDone!) / throughput!) * 1000),
          ),
          sub: "at the current rate",
        }
      : { label: "Time left", value: MISSING, sub: "shown when measurable" },
  ];
}

// Whether the run has begun to change the destination: what a cancel leaves behind differs.
export function destinationPhase(view: ProgressViewState): boolean {
  return view.stageIndex >= stageOrder.indexOf("preparing_destination");
}

// The phase whose consequences the dialog tells: the view's, or the destination once the back end
// said the clone had reached it before the view heard.
export function cancelPhase(view: ProgressViewState, backendSaysDestination: boolean): CancelPhase {
  return destinationPhase(view) || backendSaysDestination ? "destination" : "export";
}

export function cancelText(phase: CancelPhase): string {
  return phase === "destination"
    ? "The destination phase has started. Cancelling stops the import safely, but the destination may contain partially imported data, which will not be removed automatically."
    : "The export is stopped and temporary files are removed. The destination has not been modified.";
}

export function stepText(view: ProgressViewState): string {
  return `Step ${Math.min(view.stageIndex + 1, WORKING_STEPS)} of ${WORKING_STEPS}`;
}

export function partialImportText(destinationIsRemote: boolean): string {
  return destinationIsRemote
    ? "Remote data is never cleaned up automatically. Review the destination before retrying — a retry will be blocked while it is not empty."
    : "Review the local destination; a retry will ask again before replacing it.";
}
