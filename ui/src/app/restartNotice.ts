import { toast } from "sonner";
import type { CloneOperation } from "../lib/types";
import { useCloneWizardStore } from "../stores/cloneWizard";
import { useNavigationStore } from "../stores/navigation";

// The shell loads the page with this marker after the web view's process ended.
const RESTARTED = "restarted";

let restarted: boolean | null = null;

// Whether this page is a restart. The marker leaves the address at the first look, so a later
// load of the page is not taken for one.
export function pageRestarted(): boolean {
  if (restarted === null) {
    const url = new URL(window.location.href);
    restarted = url.searchParams.has(RESTARTED);
    url.searchParams.delete(RESTARTED);
    if (restarted) window.history.replaceState(null, "", url.pathname + url.search + url.hash);
  }
  return restarted;
}

export function restartNotice(): void {
  // One id: a second call replaces the notice instead of adding one.
  toast.info("The view was restarted", {
    id: "view-restarted",
    description: "It had stopped unexpectedly. Clones went on meanwhile.",
    duration: 10000,
  });
}

// The clone the user most likely watched: the one started last.
export function showRunningClone(operations: CloneOperation[]): void {
  const latest = operations.reduce<CloneOperation | null>(
    (best, operation) => (!best || operation.startedAt > best.startedAt ? operation : best),
    null,
  );
  if (!latest || useCloneWizardStore.getState().operationId) return;
  useCloneWizardStore.getState().setOperation(latest.id);
  useNavigationStore.getState().navigate("clone");
}
