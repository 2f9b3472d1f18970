import { useCallback, useEffect, useRef, useState } from "react";
import {
  ChevronDownIcon,
  ChevronRightIcon,
  CircleCheckIcon,
  CircleMinusIcon,
  CircleXIcon,
  RefreshCwIcon,
  TriangleAlertIcon,
} from "lucide-react";
import { CopyButton } from "../../components/clipboard";
import { ErrorAlert } from "../../components/ErrorAlert";
import { Button } from "../../components/ui/button";
import { api } from "../../lib/api";
import { formatDateTime } from "../../lib/format";
import { withHostKeyTrust } from "../../lib/hostKeyTrust";
import type { AppError, ClonePlan, CloneRequest, ValidationCheck } from "../../lib/types";
import { cn } from "../../lib/utils";
import { useCloneWizardStore } from "../../stores/cloneWizard";
import { Spinner } from "../shared/Field";
import { BackupOption } from "./Summaries";
import { buildCloneRequest, offersBackup, reportSummary, sameRequest, validationReportText } from "./wizard";

const currentRequest = () => buildCloneRequest(useCloneWizardStore.getState());

type Outcome = { plan: ClonePlan } | { failure: AppError };

// The validation still waiting for its answer. It outlives the step: a user who goes Back and
// returns with the same choices waits for it instead of starting another, and its answer is
// kept while the store's choices still equal the request it was sent for.
let inFlight: { request: CloneRequest; outcome: Promise<Outcome> } | null = null;

function runValidation(request: CloneRequest): Promise<Outcome> {
  if (inFlight && sameRequest(inFlight.request, request)) return inFlight.outcome;
  const outcome = withHostKeyTrust(() => api.validateClone(request)).then(
    (plan): Outcome => {
      if (sameRequest(request, currentRequest())) useCloneWizardStore.getState().setReport(plan);
      return { plan };
    },
    (failure: AppError): Outcome => ({ failure }),
  );
  const entry = { request, outcome };
  inFlight = entry;
  void outcome.then(() => {
    if (inFlight === entry) inFlight = null;
  });
  return outcome;
}

export function ValidateStep({ onBack, onContinue }: { onBack: () => void; onContinue: () => void }) {
  const report = useCloneWizardStore((s) => s.report);
  const showBackup = useCloneWizardStore(offersBackup);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<AppError | null>(null);
  const runningRef = useRef(false);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const validate = useCallback(async () => {
    const request = currentRequest();
    if (!request || runningRef.current) return;
    runningRef.current = true;
    setRunning(true);
    setError(null);
    const outcome = await runValidation(request);
    runningRef.current = false;
    if (!alive.current) return;
    setRunning(false);
    // An answer or failure for choices the user has changed since is dropped.
    const current = sameRequest(request, currentRequest());
    if (current && "failure" in outcome) setError(outcome.failure);
    // The choices changed inside the step while it ran: they have no report yet.
    if (!current && !useCloneWizardStore.getState().report) void validate();
  }, []);

  useEffect(() => {
    if (!report) void validate();
  }, [report, validate]);

  const warnings = report?.checks.filter((c) => c.status === "warning").length ?? 0;

  return (
    <div className="grid gap-5">
      <div className="flex flex-wrap items-center justify-between gap-3">
        {running ? (
          <p className="flex items-center gap-2 text-sm">
            <Spinner /> Running preflight checks…
          </p>
        ) : report ? (
          <p className="flex items-center gap-2 text-sm font-medium" data-testid="validation-summary">
            {report.canProceed ? (
              <CircleCheckIcon className={cn("size-4", warnings ? "text-warning" : "text-success")} />
            ) : (
              <CircleXIcon className="size-4 text-destructive" />
            )}
            {reportSummary(report)}
          </p>
        ) : (
          <span />
        )}
        <div className="flex gap-2">
          {report && <CopyButton text={validationReportText(report)} label="Copy validation report" showLabel />}
          <Button variant="outline" size="sm" disabled={running} onClick={() => void validate()}>
            <RefreshCwIcon className={cn(running && "animate-spin")} /> Re-run checks
          </Button>
        </div>
      </div>
      {error && <ErrorAlert title="Validation could not run" error={error} />}
      {report && (
        <ul className={cn("grid gap-2", running && "opacity-50")} aria-label="Validation checks">
          {report.checks.map((check) => (
            <CheckRow key={check.id} check={check} />
          ))}
        </ul>
      )}
      {showBackup && <BackupOption />}
      {/* A report that cannot proceed is good for nothing until it expires. */}
      {report?.canProceed && (
        <p className="text-xs text-muted-foreground">
          This validation is valid until {formatDateTime(report.expiresAt)}. All checks are repeated by the backend immediately
          before any change is made.
        </p>
      )}
      <div className="flex justify-between">
        <Button variant="ghost" onClick={onBack}>
          Back
        </Button>
        <Button disabled={!report?.canProceed || running} onClick={onContinue}>
          Continue
        </Button>
      </div>
    </div>
  );
}

function StatusMark({ status }: { status: ValidationCheck["status"] }) {
  switch (status) {
    case "passed":
      return <CircleCheckIcon aria-label="Passed" className="size-4 shrink-0 text-success" />;
    case "warning":
      return <TriangleAlertIcon aria-label="Warning" className="size-4 shrink-0 text-warning" />;
    case "failed":
      return <CircleXIcon aria-label="Failed" className="size-4 shrink-0 text-destructive" />;
    default:
      return <CircleMinusIcon aria-label="Not applicable" className="size-4 shrink-0 text-muted-foreground" />;
  }
}

function CheckRow({ check }: { check: ValidationCheck }) {
  const [open, setOpen] = useState(check.status === "failed");
  return (
    <li className={cn("grid gap-1 rounded-md border p-3", check.status === "failed" && "bg-destructive/5")}>
      <div className="flex items-center gap-2">
        <StatusMark status={check.status} />
        <span className="text-sm font-medium">{check.label}</span>
        {check.mandatory && check.status === "failed" && (
          <span className="rounded border border-destructive/40 px-1.5 text-[11px] text-destructive">Required</span>
        )}
      </div>
      <p className="pl-6 text-sm whitespace-pre-wrap text-muted-foreground">{check.message}</p>
      {check.details.length > 0 && (
        <div className="pl-6">
          <button
            type="button"
            className="flex items-center gap-1 text-xs text-muted-foreground hover:text-foreground"
            aria-expanded={open}
            onClick={() => setOpen((o) => !o)}
          >
            {open ? <ChevronDownIcon className="size-3.5" /> : <ChevronRightIcon className="size-3.5" />}
            Details ({check.details.length})
          </button>
          {open && (
            <ul className="mt-1 list-disc pl-5 text-xs whitespace-pre-wrap">
              {check.details.map((d, i) => (
                <li key={i}>{d}</li>
              ))}
            </ul>
          )}
        </div>
      )}
    </li>
  );
}
