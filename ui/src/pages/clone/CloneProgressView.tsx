import { useEffect, useState, type CSSProperties } from "react";
import {
  BanIcon,
  CheckIcon,
  ChevronDownIcon,
  ChevronRightIcon,
  DatabaseIcon,
  HardDriveIcon,
  HistoryIcon,
  OctagonXIcon,
  PlusIcon,
  RotateCcwIcon,
  TerminalIcon,
  XIcon,
} from "lucide-react";
import { toast } from "sonner";
import { EnvironmentBadge } from "../../components/badges";
import { ErrorAlert } from "../../components/ErrorAlert";
import { LogView } from "../../components/LogView";
import { ProgressCircle } from "../../components/ProgressCircle";
import { StatTile } from "../../components/StatTile";
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "../../components/ui/alert-dialog";
import { Button, buttonVariants } from "../../components/ui/button";
import { api } from "../../lib/api";
import { destinationModeLabels, labelOf, stageLabels, stageOrder } from "../../lib/labels";
import type { AppError, CancelPhase, CloneOperation } from "../../lib/types";
import { cn } from "../../lib/utils";
import { useLiveOperationStore } from "../../stores/liveOperations";
import { useNavigationStore } from "../../stores/navigation";
import { useProfileStore } from "../../stores/profiles";
import { isActiveStatus } from "../history/historyLoad";
import { retryClone } from "../history/retry";
import { Spinner } from "../shared/Field";
import {
  cancelPhase,
  cancelText,
  circleFraction,
  circleState,
  connectors,
  destinationActive,
  partialImportText,
  progressSubtitle,
  progressTitle,
  progressViewState,
  runStatistics,
  sourceActive,
  stageDuration,
  stageMark,
  stepText,
  timelineFill,
  type ConnectorState,
  type ProgressViewState,
} from "./progressView";

const TIMELINE = stageOrder.slice(0, 7);

export function CloneProgressView({ operationId, onNewClone }: { operationId: string; onNewClone: () => void }) {
  const entry = useLiveOperationStore((s) => s.live.get(operationId));
  const [record, setRecord] = useState<CloneOperation | null>(null);
  const [confirmOpen, setConfirmOpen] = useState(false);
  // Whether the question was opened once the destination phase had begun, and whether the back
  // end has answered that the clone reached it before the view heard.
  const [askedInDestination, setAskedInDestination] = useState(false);
  const [refusedForDestination, setRefusedForDestination] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const [now, setNow] = useState(() => Date.now());

  useEffect(() => {
    setRecord(null);
  }, [operationId]);

  const view = progressViewState(entry, record);
  // Read again at each stage and at the end: the stage times and the latest figures are the back
  // end's, whether the page saw the run from its start or came back to it after a restart.
  const readKey = `${view.currentStage}/${view.finished ? "finished" : "running"}`;
  useEffect(() => {
    let current = true;
    api.getOperation(operationId).then(
      (detail) => {
        if (!current) return;
        setRecord(detail.operation);
        const store = useLiveOperationStore.getState();
        // The read and the events overlap: lines the events delivered already, or deliver later,
        // are shown once.
        store.onStoredLogs(operationId, detail.logs);
        store.onStoredStages(operationId, detail.stages, detail.operation.completedAt);
        if (detail.progress) store.onStoredProgress(operationId, detail.progress);
        if (!isActiveStatus(detail.operation.status) && !useLiveOperationStore.getState().live.get(operationId)?.finished) {
          store.onFinished(detail.operation);
        }
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [operationId, readKey]);

  useEffect(() => {
    if (!view.running) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [view.running]);

  const op = view.operation;
  const profiles = useProfileStore((s) => s.profiles);
  const sourceProfile = op ? profiles.find((p) => p.id === op.sourceProfileId) : undefined;
  const destinationProfile = op ? profiles.find((p) => p.id === op.destinationProfileId) : undefined;
  const fraction = circleFraction(view, entry);
  const [first, second] = connectors(view);

  const phase = cancelPhase(view, refusedForDestination);
  // The user confirms the text on screen: the request carries its phase, and the back end
  // cancels only a clone that has not gone past it.
  const cancel = async (confirmed: CancelPhase) => {
    setCancelling(true);
    let close = true;
    try {
      await api.cancelClone(operationId, confirmed);
      toast.info("Cancelling…", { description: "Stopping subprocesses and recording the operation state." });
    } catch (failure) {
      const error = failure as AppError;
      if (error.code === "conflict") {
        // The clone reached the destination before the view heard: the dialog now tells that
        // phase's consequences and waits for the user's answer to them.
        setRefusedForDestination(true);
        close = false;
      } else if (error.code !== "not_found") {
        // Not running any more: the clone ended before the request reached it, and its final
        // events tell how.
        toast.error(error.message);
      }
    } finally {
      setCancelling(false);
      if (close) setConfirmOpen(false);
    }
  };

  const progress = entry?.progress ?? null;
  const movedOn = phase === "destination" && !askedInDestination;

  return (
    <div className="grid gap-6" data-testid="clone-progress">
      {/* The cards give way to the circle; the connectors show only where there is room for them. */}
      <div className="grid items-center gap-4 md:grid-cols-[minmax(0,1fr)_auto_minmax(0,1fr)] xl:grid-cols-[minmax(0,1fr)_auto_auto_auto_minmax(0,1fr)]">
        <RouteCard
          label="Source"
          active={sourceActive(view)}
          environment={sourceProfile?.environment}
          icon={<DatabaseIcon className="size-5" />}
          database={op?.sourceDatabase}
          profileName={op?.sourceProfileName}
          endpoint={op?.sourceEndpoint}
          note="Read-only"
        />
        <Connector state={first} />
        <div className="relative grid justify-items-center gap-2 text-center">
          {/* A still glow drawn as a gradient: a blur, or any motion, repaints the whole area many
              times a second, and without GL each repaint costs the page's process dearly. */}
          {view.running && (
            <div className="pointer-events-none absolute -top-10 size-[230px] rounded-full bg-[radial-gradient(closest-side,color-mix(in_oklab,var(--primary)_22%,transparent),transparent)]" />
          )}
          <ProgressCircle size={150} stroke={9} fraction={fraction} state={circleState(view)} showIcon>
            {view.running &&
              (fraction == null ? (
                <Spinner className="size-6" />
              ) : (
                <div className="grid justify-items-center">
                  <span className="text-3xl font-bold">
                    {Math.round(fraction * 100)}
                    <span className="text-sm">%</span>
                  </span>
                  <span className="text-xs text-muted-foreground">{stepText(view)}</span>
                </div>
              ))}
          </ProgressCircle>
          {/* Kept, unseen, while the circle shows the step, so the lines below never move. */}
          {view.running && (
            <span aria-hidden={fraction != null || undefined} className={cn("text-xs text-muted-foreground", fraction != null && "invisible")}>
              {stepText(view)}
            </span>
          )}
          {view.completed && <Confetti />}
          <h2 className="text-lg font-semibold" data-testid="progress-title">
            {progressTitle(view)}
          </h2>
          {/* Two lines high whatever the message, so a message that wraps moves nothing below. */}
          <p
            title={progressSubtitle(view, entry, now)}
            className="line-clamp-2 h-10 max-w-xs text-sm whitespace-pre-wrap text-muted-foreground"
            data-testid="progress-message"
          >
            {progressSubtitle(view, entry, now)}
          </p>
        </div>
        <Connector state={second} />
        <RouteCard
          label="Destination"
          active={destinationActive(view)}
          environment={destinationProfile?.environment}
          icon={<HardDriveIcon className="size-5" />}
          database={op?.destinationDatabase}
          profileName={op?.destinationProfileName}
          endpoint={op?.destinationEndpoint}
          note={
            op
              ? `${op.destinationIsRemote ? "Remote" : "Local"} · ${labelOf(destinationModeLabels, op.destinationMode)}`
              : undefined
          }
        />
      </div>

      <StageTimeline view={view} entry={entry} now={now} />

      <div className="grid grid-cols-2 gap-3 md:grid-cols-4">
        {runStatistics(view, entry, now).map((tile) => (
          <StatTile key={tile.label} label={tile.label} value={tile.value} hint={tile.sub} />
        ))}
      </div>

      {view.running && (
        <div className="grid grid-cols-[1fr_auto] items-start gap-3 text-sm text-muted-foreground">
          <p className="py-2">
            {progress?.fraction == null
              ? "This stage can't be measured precisely, so no percentage is shown."
              : "Progress is measured from real export and import data."}{" "}
            The source is only ever read.
          </p>
          <Button
            variant="outline"
            disabled={cancelling}
            onClick={() => {
              setAskedInDestination(phase === "destination");
              setConfirmOpen(true);
            }}
          >
            {cancelling ? <Spinner /> : <BanIcon />} Cancel
          </Button>
        </div>
      )}

      {view.finished && <Outcome operation={view.finished} cancelled={view.cancelled} />}
      {view.finished && (
        <div className="flex gap-2">
          <Button onClick={onNewClone}>
            <PlusIcon /> New clone
          </Button>
          {view.finished.retryable && (
            <Button variant="outline" onClick={() => void retryClone(operationId)}>
              <RotateCcwIcon /> Retry (re-validates)
            </Button>
          )}
          <Button variant="outline" onClick={() => useNavigationStore.getState().openHistoryDetail(operationId)}>
            <HistoryIcon /> View in history
          </Button>
        </div>
      )}

      <ActivityPanel
        key={view.endedBadly ? "open" : "closed"}
        lines={entry?.logs ?? []}
        initiallyOpen={view.endedBadly}
      />

      {/* Asks only about a clone that still runs: one that ends meanwhile closes it. */}
      <AlertDialog open={confirmOpen && view.running} onOpenChange={(open) => !cancelling && setConfirmOpen(open)}>
        <AlertDialogContent
          onEscapeKeyDown={(e) => cancelling && e.preventDefault()}
        >
          <AlertDialogHeader>
            <AlertDialogTitle className="flex items-center gap-2">
              <OctagonXIcon className="size-5 text-warning" /> Cancel this clone?
            </AlertDialogTitle>
            <AlertDialogDescription>{cancelText(phase)}</AlertDialogDescription>
          </AlertDialogHeader>
          {movedOn && (
            <p role="alert" className="text-sm font-medium text-warning">
              The clone has begun to change the destination since you opened this question.
            </p>
          )}
          <AlertDialogFooter>
            <AlertDialogCancel disabled={cancelling}>Keep running</AlertDialogCancel>
            <AlertDialogAction
              disabled={cancelling}
              className={buttonVariants({ variant: "destructive" })}
              onClick={(e) => {
                e.preventDefault();
                void cancel(phase);
              }}
            >
              Cancel clone
            </AlertDialogAction>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
    </div>
  );
}

function RouteCard(props: {
  label: string;
  active: boolean;
  environment?: string;
  icon: React.ReactNode;
  database?: string;
  profileName?: string;
  endpoint?: string;
  note?: string;
}) {
  return (
    <div
      className={cn(
        "surface grid min-w-0 gap-1 p-4 transition-shadow",
        props.active && "border-primary shadow-[0_0_0_4px_color-mix(in_oklab,var(--primary)_20%,transparent)]",
      )}
    >
      <div className="flex flex-wrap items-center justify-between gap-2">
        <span className="text-[11px] font-semibold tracking-wider text-muted-foreground uppercase">{props.label}</span>
        {props.environment && <EnvironmentBadge environment={props.environment} />}
      </div>
      <div className="flex items-center gap-2 [&>svg]:shrink-0">
        {props.icon}
        <span className="truncate font-mono font-bold" title={props.database}>
          {props.database ?? "…"}
        </span>
      </div>
      <span className="truncate text-sm" title={props.profileName}>
        {props.profileName ?? "…"}
      </span>
      <span className="truncate font-mono text-xs text-muted-foreground" title={props.endpoint}>
        {props.endpoint}
      </span>
      {props.note && <span className="text-xs text-muted-foreground">{props.note}</span>}
    </div>
  );
}

function Connector({ state }: { state: ConnectorState }) {
  const visible = state.flowing || state.done;
  const colour = state.failed ? "stroke-destructive" : state.done && !state.flowing ? "stroke-success" : "stroke-primary";
  return (
    <div className="relative hidden h-4 w-20 xl:block" data-flowing={state.flowing || undefined}>
      <svg viewBox="0 0 80 4" className="absolute inset-0 h-full w-full overflow-visible" preserveAspectRatio="none">
        <line x1="0" y1="2" x2="80" y2="2" className="stroke-border" strokeWidth="2" />
        <line
          x1="0"
          y1="2"
          x2="80"
          y2="2"
          strokeWidth="2"
          strokeDasharray="6 8"
          className={cn(colour, state.flowing && "animate-flow", !visible && !state.failed && "opacity-0")}
        />
      </svg>
    </div>
  );
}

const CONFETTI_COLOURS = ["#3080ff", "#00bb7f", "#f99c00", "#8d54ff", "#fb2c36"];

function Confetti() {
  return (
    <div aria-hidden className="pointer-events-none absolute top-[75px] left-1/2">
      {Array.from({ length: 26 }, (_, i) => {
        const angle = (i / 26) * Math.PI * 2;
        const distance = 70 + ((i * 37) % 73);
        const style = {
          "--dx": `${Math.cos(angle) * distance}px`,
          "--dy": `${Math.sin(angle) * distance}px`,
          "--rot": `${(i * 47) % 360}deg`,
          background: CONFETTI_COLOURS[i % CONFETTI_COLOURS.length],
        } as CSSProperties;
        return <span key={i} className="animate-burst absolute size-1.5 rounded-[1px]" style={style} />;
      })}
    </div>
  );
}

function StageTimeline({ view, entry, now }: { view: ProgressViewState; entry: Parameters<typeof stageDuration>[1]; now: number }) {
  const fill = timelineFill(view) / 6;
  return (
    <ol className="relative grid grid-cols-7 gap-1" aria-label="Clone stages">
      <div className="absolute top-3.5 right-[calc(100%/14)] left-[calc(100%/14)] h-0.5 bg-border">
        <div
          className={cn("h-full transition-[width] duration-500", view.endedBadly ? "bg-destructive" : "bg-primary")}
          style={{ width: `${fill * 100}%` }}
        />
      </div>
      {TIMELINE.map((stage, i) => {
        const mark = stageMark(view, i);
        const time = stageDuration(view, entry, stage, now);
        return (
          <li key={stage} className="relative grid justify-items-center gap-1 text-center" data-mark={mark}>
            <span
              className={cn(
                "flex size-7 items-center justify-center rounded-full border text-xs",
                mark === "done" && "border-primary bg-primary text-primary-foreground",
                mark === "current" && "border-primary bg-background",
                mark === "failed" && "border-destructive bg-destructive text-white",
                mark === "pending" && "bg-muted text-muted-foreground",
              )}
            >
              {mark === "done" ? (
                <CheckIcon className="size-4" />
              ) : mark === "failed" ? (
                <XIcon className="size-4" />
              ) : mark === "current" ? (
                <span className="size-2.5 rounded-full bg-primary" />
              ) : (
                i + 1
              )}
            </span>
            <span className={cn("text-xs", (mark === "current" || mark === "failed") && "font-bold")}>{stageLabels[stage]}</span>
            <span className="text-[11px] text-muted-foreground tabular-nums">{time ?? "\u00a0"}</span>
          </li>
        );
      })}
    </ol>
  );
}

function Outcome({ operation, cancelled }: { operation: CloneOperation; cancelled: boolean }) {
  if (operation.status === "completed") {
    if (!operation.checksum) return null;
    return (
      <div className="grid gap-1 text-sm">
        <p>
          SHA-256 <span className="selectable font-mono text-xs break-all">{operation.checksum}</span>
        </p>
        {operation.backupPath && (
          <p>
            Backup: <span className="selectable font-mono text-xs">{operation.backupPath}</span>
          </p>
        )}
      </div>
    );
  }
  return (
    <div className="grid gap-2">
      <ErrorAlert
        variant={cancelled ? "warning" : "error"}
        title={cancelled ? "The clone was cancelled" : "The clone failed"}
        error={{
          code: cancelled ? "cancelled" : "import",
          message: operation.errorSummary ?? "No error summary was recorded.",
          ...(operation.errorDetails ? { details: operation.errorDetails } : {}),
        }}
      />
      {operation.partialImport && (
        <p className="rounded-md border border-amber-500/30 bg-amber-500/10 p-3 text-sm text-amber-700 dark:text-amber-300">
          <strong>The destination may contain partially imported data.</strong> {partialImportText(operation.destinationIsRemote)}
        </p>
      )}
    </div>
  );
}

function ActivityPanel({ lines, initiallyOpen }: { lines: Parameters<typeof LogView>[0]["lines"]; initiallyOpen: boolean }) {
  const [open, setOpen] = useState(initiallyOpen);
  const last = lines[lines.length - 1];
  return (
    <div className="overflow-hidden rounded-lg border border-zinc-800 bg-zinc-950 text-zinc-100" data-testid="activity">
      <button
        type="button"
        className="flex w-full items-center gap-2 px-3 py-2 text-left text-sm"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        {open ? <ChevronDownIcon className="size-4" /> : <ChevronRightIcon className="size-4" />}
        <TerminalIcon className="size-4" />
        <span className="font-medium">Activity</span>
        <span className="text-xs text-zinc-400">{lines.length}</span>
        {!open && last && <span className="truncate text-xs text-zinc-400">{last.message}</span>}
      </button>
      {open && <LogView lines={lines} terminal className="max-h-80" />}
    </div>
  );
}
