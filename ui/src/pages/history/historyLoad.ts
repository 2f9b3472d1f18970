// When the history page loads its list: typing waits for a pause, every other change loads at once.
import { isFinishedStatus } from "../../lib/labels";
import type { HistoryFilter, OperationStatus } from "../../lib/types";

export const SEARCH_PAUSE_MS = 200;
export const HISTORY_LIMIT = 1000;

export type StatusFilter = "all" | OperationStatus;

export function historyFilter(status: StatusFilter, search: string): HistoryFilter {
  const text = search.trim();
  return { status: status === "all" ? null : status, search: text || null, limit: HISTORY_LIMIT };
}

export function loadDelay(search: string): number {
  return search ? SEARCH_PAUSE_MS : 0;
}

// One pending load at a time; scheduling again drops a load that has not started.
export function createLoadScheduler(run: () => void) {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  return {
    schedule(delay: number) {
      cancel();
      timer = setTimeout(() => {
        timer = null;
        run();
      }, delay);
    },
    cancel,
  };
}

export function clearedText(count: number): string {
  return count === 1 ? `Removed ${count} history entry` : `Removed ${count} history entries`;
}

export function isActiveStatus(status: string): boolean {
  return !isFinishedStatus(status);
}

export function shownLogs<T>(active: boolean, live: T[] | undefined, stored: T[]): T[] {
  return active && live && live.length > stored.length ? live : stored;
}
