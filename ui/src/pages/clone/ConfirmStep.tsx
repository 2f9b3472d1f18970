import { useState } from "react";
import { BreakableName } from "../../components/BreakableName";
import { ArrowRightIcon, OctagonXIcon, ShieldCheckIcon, SirenIcon } from "lucide-react";
import { DetailList, DetailRow } from "../../components/DetailList";
import { EnvironmentBadge, LocalityBadge, ModeBadge } from "../../components/badges";
import { ErrorAlert } from "../../components/ErrorAlert";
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
import { Checkbox } from "../../components/ui/checkbox";
import { Input } from "../../components/ui/input";
import { Label } from "../../components/ui/label";
import { api } from "../../lib/api";
import { counted, formatBytes, serverLabel } from "../../lib/format";
import type { AppError } from "../../lib/types";
import { cn } from "../../lib/utils";
import { useCloneWizardStore } from "../../stores/cloneWizard";
import { useLiveOperationStore } from "../../stores/liveOperations";
import { useProfileStore } from "../../stores/profiles";
import { endpointText } from "../connections/endpoint";
import { Spinner } from "../shared/Field";
import { canStart, offersRevalidation, startConfirmation } from "./wizard";

export function ConfirmStep({ onBack, onStarted }: { onBack: () => void; onStarted: (id: string) => void }) {
  const report = useCloneWizardStore((s) => s.report);
  const [typed, setTyped] = useState("");
  const [acknowledged, setAcknowledged] = useState(false);
  const [alertOpen, setAlertOpen] = useState(false);
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState<AppError | null>(null);
  // The source's address as its profile gives it, the way the destination's is shown.
  const sourceProfile = useProfileStore((s) => s.profiles.find((p) => p.id === report?.source?.profileId));

  if (!report || !report.source || !report.destination) return null;
  const source = report.source;
  const destination = report.destination;
  const destructive = report.requiresDestructiveConfirmation;
  const backup = report.request.backupDestination;
  const mismatch = typed !== "" && typed !== destination.database;

  const start = async () => {
    setStarting(true);
    setError(null);
    try {
      const id = await api.startClone(report.planId, startConfirmation(report, typed, acknowledged));
      setAlertOpen(false);
      onStarted(id);
      api.getOperation(id).then(
        (detail) => useLiveOperationStore.getState().track(detail.operation),
        () => undefined,
      );
    } catch (failure) {
      setAlertOpen(false);
      setError(failure as AppError);
    } finally {
      setStarting(false);
    }
  };

  return (
    <div className="grid gap-5">
      <div className="grid items-center gap-3 md:grid-cols-[minmax(0,1fr)_auto_minmax(0,1fr)]">
        <div className="surface grid gap-1 p-4">
          <span className="text-xs text-muted-foreground uppercase">Source (read only)</span>
          <BreakableName text={source.name} className="font-mono font-semibold" />
          <span className="text-sm text-muted-foreground">
            <BreakableName text={source.profileName} /> · {serverLabel(source.server.version)}
          </span>
          <div>
            <EnvironmentBadge environment={source.environment} />
          </div>
        </div>
        <ArrowRightIcon className="mx-auto size-5 text-muted-foreground" />
        <div className="surface grid gap-1 p-4">
          <span className="text-xs text-muted-foreground uppercase">Destination</span>
          <BreakableName text={destination.database} className="font-mono font-semibold" />
          <span className="text-sm text-muted-foreground">
            <BreakableName text={destination.profileName} /> · <BreakableName text={destination.endpoint} />
          </span>
          <div className="flex flex-wrap gap-1">
            <EnvironmentBadge environment={destination.environment} />
            <LocalityBadge remote={destination.isRemote} />
            <ModeBadge mode={destination.mode} />
          </div>
        </div>
      </div>

      <DetailList>
        <DetailRow label="Source database" value={source.name} mono />
        <DetailRow label="Source host" value={sourceProfile ? endpointText(sourceProfile) : source.profileName} />
        <DetailRow label="Destination database" value={destination.database} mono />
        <DetailRow label="Destination host" value={destination.endpoint} />
        <DetailRow label="Estimated size" value={formatBytes(report.estimatedSizeBytes)} />
        <DetailRow label="Destination environment" value={<EnvironmentBadge environment={destination.environment} />} />
        <DetailRow
          label="Destination is remote"
          value={report.destinationIsRemote ? "Yes — must be empty, will never be wiped" : "No — verified local server"}
        />
        <DetailRow
          label="Existing data destroyed"
          value={
            destructive ? (
              <span className="text-destructive">Yes — {counted(destination.objectCount, "object", "objects")} will be permanently deleted</span>
            ) : (
              "No"
            )
          }
        />
        {destructive && <DetailRow label="Backup first" value={backup ? "Yes" : "No"} />}
      </DetailList>

      {destination.environment === "production" && (
        <div role="alert" className="flex gap-2 rounded-md border border-red-500/40 bg-red-500/10 p-3 text-sm">
          <SirenIcon className="size-4 shrink-0 text-destructive" />
          <p>
            <strong>You are writing to a PRODUCTION-labelled connection.</strong> Double-check the destination server and
            database name before continuing.
          </p>
        </div>
      )}

      {destructive ? (
        <div className="grid gap-3 rounded-md border border-destructive/40 bg-destructive/5 p-4 text-sm">
          <h3 className="flex items-center gap-2 font-semibold text-destructive">
            {/* One item of the row: the quotes hold the name without the row's gaps. */}
            <OctagonXIcon className="size-4 shrink-0" />
            <span>
              Permanently delete and replace “<BreakableName text={destination.database} />”
            </span>
          </h3>
          <p>
            The source is exported and verified first. Only then is the local database{" "}
            <BreakableName text={destination.database} className="font-mono" /> dropped and recreated, and the export imported.{" "}
            {backup
              ? "A backup of the current database is taken before anything is deleted."
              : "No backup will be taken (you can enable it in the Validate step)."}
          </p>
          <div className="grid gap-1.5">
            <Label htmlFor="confirm-name">
              Type <BreakableName text={destination.database} className="font-mono font-bold" /> to confirm
            </Label>
            <Input
              id="confirm-name"
              value={typed}
              onChange={(e) => setTyped(e.target.value)}
              autoComplete="off"
              spellCheck={false}
              aria-invalid={mismatch || undefined}
              className="font-mono"
            />
          </div>
          <label className="flex items-start gap-2">
            <Checkbox checked={acknowledged} onCheckedChange={(v) => setAcknowledged(v === true)} />
            <span>
              I understand that all existing data in <BreakableName text={destination.database} className="font-mono" /> will be
              permanently deleted.
            </span>
          </label>
        </div>
      ) : (
        <div className="flex items-center gap-2 rounded-md border border-emerald-500/30 bg-emerald-500/10 p-4 text-sm text-emerald-700 dark:text-emerald-300">
          <ShieldCheckIcon className="size-4 shrink-0" />
          <span>
            {destination.mode === "create_new" ? "A new database “" : "“"}
            <BreakableName text={destination.database} />
            {destination.mode === "create_new"
              ? "” will be created. No existing data is touched."
              : "” is empty and will be filled. Its emptiness is re-checked immediately before importing."}
          </span>
        </div>
      )}

      {error && (
        <div className="grid gap-2">
          <ErrorAlert title="The clone could not start" error={error} />
          {offersRevalidation(error) && (
            <div>
              <Button
                variant="outline"
                size="sm"
                onClick={() => {
                  const wizard = useCloneWizardStore.getState();
                  wizard.setReport(null);
                  wizard.setStep(2);
                }}
              >
                Validate again
              </Button>
            </div>
          )}
        </div>
      )}

      <div className="flex justify-between">
        <Button variant="ghost" disabled={starting} onClick={onBack}>
          Back
        </Button>
        <Button
          variant={destructive ? "destructive" : "default"}
          disabled={starting || !canStart(report, typed, acknowledged)}
          onClick={() => setAlertOpen(true)}
        >
          {destructive ? "Wipe and clone…" : "Start clone…"}
        </Button>
      </div>

      <AlertDialog open={alertOpen} onOpenChange={(open) => !starting && setAlertOpen(open)}>
        <AlertDialogContent
          className={cn(destructive && "border-destructive")}
          onEscapeKeyDown={(e) => starting && e.preventDefault()}
        >
          <AlertDialogHeader>
            <AlertDialogTitle className={cn(destructive && "text-destructive")}>
              {destructive ? "Permanently delete and replace?" : "Start the clone?"}
            </AlertDialogTitle>
            <AlertDialogDescription>
              {destructive ? (
                <>
                  All data in the local database <BreakableName text={destination.database} className="font-mono font-bold" /> will be
                  deleted and replaced with <BreakableName text={source.name} className="font-mono" /> from <BreakableName text={source.profileName} />. This
                  cannot be undone{backup ? " (a backup will be taken first)" : ""}.
                </>
              ) : (
                <>
                  <BreakableName text={source.name} className="font-mono" /> (<BreakableName text={source.profileName} />) will be cloned into{" "}
                  <BreakableName text={destination.database} className="font-mono" /> (<BreakableName text={destination.profileName} />).
                </>
              )}
            </AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogCancel disabled={starting}>Cancel</AlertDialogCancel>
            <AlertDialogAction
              disabled={starting}
              className={destructive ? buttonVariants({ variant: "destructive" }) : undefined}
              onClick={(e) => {
                e.preventDefault();
                void start();
              }}
            >
              {starting && <Spinner />}
              {destructive ? "Delete and replace" : "Start clone"}
            </AlertDialogAction>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
    </div>
  );
}
