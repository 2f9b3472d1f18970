import { create } from "zustand";
import { useShallow } from "zustand/react/shallow";
import { stageOrder } from "../lib/labels";
import type { CloneOperation, LogEvent, OperationLogEntry, OperationStage, ProgressEvent, StageStart } from "../lib/types";

export const LOG_LIMIT = 2000;
export const SAMPLE_LIMIT = 40;
export const SAMPLE_WINDOW_MS = 8000;

export interface StageTime {
  start: number;
  end?: number;
}

export interface ThroughputSample {
  t: number;
  bytes: number;
  stage: OperationStage;
}

export interface LiveOperation {
  operationId: string;
  progress: ProgressEvent | null;
  highestStage: OperationStage | null;
  logs: LogEvent[];
  // Keys of shown lines that came from a read of the store and whose events have not come yet.
  unheard: string[];
  finished: CloneOperation | null;
  stageTimes: Partial<Record<OperationStage, StageTime>>;
  samples: ThroughputSample[];
  seenAt: number;
  // When the latest progress event arrived: a run whose events stop is waiting on something.
  progressAt: number | null;
}

interface LiveOperationState {
  // Insertion order is creation order: entries are replaced in place, never re-added.
  live: Map<string, LiveOperation>;
  finishedCounter: number;
  // Set once the back end has told which operations run: until then an empty map knows nothing.
  runningLoaded: boolean;
  track: (operation: CloneOperation) => void;
  runningRead: (operations: CloneOperation[]) => void;
  onProgress: (event: ProgressEvent) => void;
  onLog: (event: LogEvent) => void;
  // The operation's stored log, read through get_operation.
  onStoredLogs: (operationId: string, lines: OperationLogEntry[]) => void;
  // The back end's record of when each stage began, with the operation's end when it has one.
  onStoredStages: (operationId: string, stages: StageStart[], endedAt: string | null) => void;
  // The back end's latest progress event of a running operation, for a page that missed it.
  onStoredProgress: (operationId: string, progress: ProgressEvent) => void;
  onFinished: (operation: CloneOperation) => void;
  dismiss: (id: string) => void;
}

// A run only moves forward, so of all the stages heard of (events, a loaded record, the running
// list) the one furthest on is where it is; whatever arrives late cannot take it back.
export function furthestStage(...stages: Array<OperationStage | null | undefined>): OperationStage | null {
  let furthest: OperationStage | null = null;
  for (const stage of stages) {
    if (stage && (furthest === null || stageOrder.indexOf(stage) > stageOrder.indexOf(furthest))) furthest = stage;
  }
  return furthest;
}

function newEntry(operationId: string, now: number): LiveOperation {
  return {
    operationId,
    progress: null,
    highestStage: null,
    logs: [],
    unheard: [],
    finished: null,
    stageTimes: {},
    samples: [],
    seenAt: now,
    progressAt: null,
  };
}

// A line carries no id: a stored line and its event agree in time, level and message.
function lineKey(line: OperationLogEntry): string {
  return JSON.stringify([line.timestamp, line.level, line.message]);
}

function appendCapped<T>(list: T[], more: T[]): T[] {
  return [...list, ...more].slice(-LOG_LIMIT);
}

// The stored log runs from the operation's first line to the moment it was read; the shown lines
// came from events and earlier reads. Each shown line stands for one equal stored line, so two
// equal lines stay two. Stored lines that no shown line stands for join the log, and are kept as
// unheard: their events may still be on the way. Shown lines the store did not hold came later.
export function mergeStoredLog(
  shown: LogEvent[],
  unheard: string[],
  stored: LogEvent[],
): { logs: LogEvent[]; unheard: string[] } {
  const left = new Map<string, number>();
  for (const line of stored) left.set(lineKey(line), (left.get(lineKey(line)) ?? 0) + 1);
  const later = shown.filter((line) => {
    const key = lineKey(line);
    const count = left.get(key) ?? 0;
    if (count > 0) left.set(key, count - 1);
    return count === 0;
  });
  const coming = [...left].flatMap(([key, count]) => Array<string>(count).fill(key));
  return { logs: appendCapped(stored, later), unheard: appendCapped(unheard, coming) };
}

// An event whose line a read of the store has shown already takes that line's place in the
// unheard list instead of showing it again.
export function withLogEvent(entry: Pick<LiveOperation, "logs" | "unheard">, event: LogEvent): Pick<LiveOperation, "logs" | "unheard"> {
  const at = entry.unheard.indexOf(lineKey(event));
  if (at >= 0) return { logs: entry.logs, unheard: entry.unheard.filter((_, i) => i !== at) };
  return { logs: appendCapped(entry.logs, [event]), unheard: entry.unheard };
}

// Each stage ends where the next began; the last at the operation's end, or it is still open.
// Every time is the back end's: the page's own clock would tell when events arrived, which
// differs from the record and changes with a restart of the page.
export function withStoredStages(stages: StageStart[], endedAt: string | null): Partial<Record<OperationStage, StageTime>> {
  const next: Partial<Record<OperationStage, StageTime>> = {};
  const instants = stages.map((s) => Date.parse(s.startedAt));
  const ended = endedAt ? Date.parse(endedAt) : NaN;
  stages.forEach(({ stage }, i) => {
    const start = instants[i];
    if (Number.isNaN(start)) return;
    const end = i + 1 < stages.length ? instants[i + 1] : ended;
    next[stage] = Number.isNaN(end) ? { start } : { start, end };
  });
  return next;
}

function withEntry(
  live: Map<string, LiveOperation>,
  id: string,
  now: number,
  change: (entry: LiveOperation) => LiveOperation,
): Map<string, LiveOperation> {
  const next = new Map(live);
  next.set(id, change(live.get(id) ?? newEntry(id, now)));
  return next;
}

export const useLiveOperationStore = create<LiveOperationState>()((set) => ({
  live: new Map(),
  finishedCounter: 0,
  runningLoaded: false,
  runningRead: (operations) => {
    operations.forEach((operation) => useLiveOperationStore.getState().track(operation));
    set({ runningLoaded: true });
  },
  track: (operation) =>
    set((state) => {
      const known = state.live.get(operation.id);
      const entry = known ?? newEntry(operation.id, Date.now());
      const highestStage = furthestStage(entry.highestStage, operation.stage);
      if (known && highestStage === known.highestStage) return state;
      return { live: new Map(state.live).set(operation.id, { ...entry, highestStage }) };
    }),
  onProgress: (event) =>
    set((state) => {
      const now = Date.now();
      return {
        live: withEntry(state.live, event.operationId, now, (entry) => {
          const highestStage = furthestStage(entry.highestStage, event.stage);
          let samples = entry.samples;
          if (event.bytesDone != null) {
            samples = samples.filter((s) => s.stage === event.stage && now - s.t < SAMPLE_WINDOW_MS);
            samples = [...samples, { t: now, bytes: event.bytesDone, stage: event.stage }].slice(-SAMPLE_LIMIT);
          }
          return { ...entry, progress: event, highestStage, samples, progressAt: now };
        }),
      };
    }),
  onLog: (event) =>
    set((state) => ({
      live: withEntry(state.live, event.operationId, Date.now(), (entry) => ({ ...entry, ...withLogEvent(entry, event) })),
    })),
  onStoredLogs: (operationId, lines) =>
    set((state) => ({
      live: withEntry(state.live, operationId, Date.now(), (entry) => ({
        ...entry,
        ...mergeStoredLog(
          entry.logs,
          entry.unheard,
          lines.map((line) => ({ ...line, operationId })),
        ),
      })),
    })),
  onStoredStages: (operationId, stages, endedAt) =>
    set((state) => ({
      live: withEntry(state.live, operationId, Date.now(), (entry) => ({
        ...entry,
        stageTimes: withStoredStages(stages, endedAt),
      })),
    })),
  onStoredProgress: (operationId, progress) =>
    set((state) => ({
      live: withEntry(state.live, operationId, Date.now(), (entry) =>
        // An event that came meanwhile is as new as the read, or newer.
        entry.progress
          ? entry
          : { ...entry, progress, highestStage: furthestStage(entry.highestStage, progress.stage), progressAt: Date.now() },
      ),
    })),
  onFinished: (operation) =>
    set((state) => {
      const now = Date.now();
      return {
        live: withEntry(state.live, operation.id, now, (entry) => ({ ...entry, finished: operation })),
        finishedCounter: state.finishedCounter + 1,
      };
    }),
  dismiss: (id) =>
    set((state) => {
      if (!state.live.has(id)) return state;
      const next = new Map(state.live);
      next.delete(id);
      return { live: next };
    }),
}));

export function selectRunningOperations(state: { live: Map<string, LiveOperation> }): LiveOperation[] {
  return [...state.live.values()].filter((entry) => entry.finished === null);
}

export function useRunningOperations(): LiveOperation[] {
  return useLiveOperationStore(useShallow(selectRunningOperations));
}

// After this long without a progress event in a stage that streams data, the run is waiting on
// a server that does not answer.
export const STALL_MS = 5000;
const STREAMING_STAGES: OperationStage[] = ["exporting", "importing"];

// The milliseconds since the last progress event of a streaming stage once they reach STALL_MS;
// null while events come, or in a stage that reports only now and then.
export function stalledFor(entry: LiveOperation | null | undefined, now: number): number | null {
  if (!entry || entry.finished || !entry.progress || entry.progressAt === null) return null;
  if (!STREAMING_STAGES.includes(entry.progress.stage)) return null;
  const quiet = now - entry.progressAt;
  return quiet >= STALL_MS ? quiet : null;
}

// Bytes per second over the samples, which hold at most the last 8 s of one stage; none once the
// run has stalled, whatever it measured before.
export function throughputOf(entry: LiveOperation | null | undefined, now: number): number | null {
  if (!entry || entry.samples.length < 2 || stalledFor(entry, now) !== null) return null;
  const first = entry.samples[0];
  const last = entry.samples[entry.samples.length - 1];
  const elapsed = (last.t - first.t) / 1000;
  if (elapsed < 1 || last.bytes < first.bytes) return null;
  return (last.bytes - first.bytes) / elapsed;
}
