import { createElement } from "react";
import { toast } from "sonner";
import { BreakableName } from "../components/BreakableName";
import { api, appEvents, type Unlisten } from "../lib/api";
import type { CloneOperation } from "../lib/types";
import { useLiveOperationStore } from "../stores/liveOperations";
import { useNavigationStore } from "../stores/navigation";
import { runMenuAction } from "./menuActions";

export function finishedToast(operation: CloneOperation): void {
  const route = createElement(BreakableName, { text: `${operation.sourceDatabase} → ${operation.destinationDatabase}` });
  if (operation.status === "completed") {
    toast.success("Clone completed", { description: route });
  } else if (operation.status === "cancelled") {
    toast.info("Clone cancelled", { description: route });
  } else {
    toast.error("Clone failed", {
      description: operation.errorSummary || route,
      action: { label: "Details", onClick: () => useNavigationStore.getState().openHistoryDetail(operation.id) },
    });
  }
}

// Subscribes first and asks for the running operations after, so an event that arrives while
// that call runs is not overwritten by its answer. Returns the function that ends everything.
// onRunning, when given, receives the running operations once they are tracked.
export function bindBackendEvents(
  onCloseRequested: (count: number) => void,
  onRunning?: (operations: CloneOperation[]) => void,
): () => void {
  const live = useLiveOperationStore.getState();
  let ended = false;
  const subscriptions: Promise<Unlisten>[] = [
    appEvents.onProgress((event) => live.onProgress(event)),
    appEvents.onLog((event) => live.onLog(event)),
    appEvents.onFinished((operation) => {
      live.onFinished(operation);
      finishedToast(operation);
    }),
    appEvents.onCloseRequested(onCloseRequested),
    appEvents.onMenuAction(runMenuAction),
  ];
  Promise.allSettled(subscriptions).then(() => {
    if (ended) return;
    api.activeOperations().then(
      (operations) => {
        useLiveOperationStore.getState().runningRead(operations);
        onRunning?.(operations);
      },
      () => undefined,
    );
  });
  return () => {
    ended = true;
    for (const subscription of subscriptions) {
      subscription.then((unlisten) => unlisten()).catch(() => undefined);
    }
  };
}
