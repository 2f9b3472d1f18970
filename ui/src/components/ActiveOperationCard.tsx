import { ArrowRightIcon } from "lucide-react";
import { formatBytes } from "../lib/format";
import { labelOf, stageLabels, stageOrder } from "../lib/labels";
import type { OperationStage } from "../lib/types";
import { cn } from "../lib/utils";
import { throughputOf, type LiveOperation } from "../stores/liveOperations";
import { ProgressCircle } from "./ProgressCircle";

export const WORKING_STEPS = 7;

// Step of a running clone, 1 to 7; completed counts as the last working step.
export function stepOf(stage: OperationStage | null | undefined): number {
  if (!stage) return 1;
  const index = stageOrder.indexOf(stage);
  return Math.min(WORKING_STEPS, Math.max(0, index) + 1);
}

export function percentText(fraction: number | null | undefined): string {
  return typeof fraction === "number" && Number.isFinite(fraction) ? `${Math.round(fraction * 100)}%` : "";
}

export function ActiveOperationCard({ operation, onOpen }: { operation: LiveOperation; onOpen?: () => void }) {
  const progress = operation.progress;
  // Read when the card redraws, which every event makes it do.
  const rate = throughputOf(operation, Date.now());
  return (
    <button
      type="button"
      onClick={onOpen}
      className={cn("surface group flex w-full items-center gap-4 p-4 text-left", onOpen && "hover:bg-accent/40")}
    >
      <ProgressCircle size={42} stroke={4} state="active" fraction={progress?.fraction}>
        <span className="text-[10px] font-semibold tabular-nums">{percentText(progress?.fraction)}</span>
      </ProgressCircle>
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2">
          <span className="font-medium">{progress ? labelOf(stageLabels, progress.stage) : "Starting"}</span>
          <span className="text-xs text-muted-foreground">
            Step {stepOf(progress?.stage)} of {WORKING_STEPS}
          </span>
          {rate !== null && (
            <span className="ml-auto text-xs text-muted-foreground tabular-nums">{formatBytes(rate)}/s</span>
          )}
        </div>
        <div className="truncate text-xs text-muted-foreground" title={progress?.message || undefined}>
          {progress?.message || "Waiting for progress…"}
        </div>
      </div>
      {onOpen && (
        <ArrowRightIcon className="size-4 text-muted-foreground transition-transform group-hover:translate-x-0.5" />
      )}
    </button>
  );
}
