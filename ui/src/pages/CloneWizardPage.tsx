import { CheckIcon, RotateCcwIcon, ServerIcon } from "lucide-react";
import { EmptyState } from "../components/EmptyState";
import { PageHeader } from "../components/PageHeader";
import { Button } from "../components/ui/button";
import { cn } from "../lib/utils";
import { useCloneWizardStore, type WizardStep } from "../stores/cloneWizard";
import { useLiveOperationStore } from "../stores/liveOperations";
import { useNavigationStore } from "../stores/navigation";
import { useProfileStore } from "../stores/profiles";
import { CloneProgressView } from "./clone/CloneProgressView";
import { ConfirmStep } from "./clone/ConfirmStep";
import { DestinationStep } from "./clone/DestinationStep";
import { SourceStep } from "./clone/SourceStep";
import { ValidateStep } from "./clone/ValidateStep";
import { currentStepOf, maxReachableStep } from "./clone/wizard";

const STEP_LABELS = ["Source", "Destination", "Validate", "Confirm", "Clone"];

export function CloneWizardPage() {
  const wizard = useCloneWizardStore();
  const profileCount = useProfileStore((s) => s.profiles.length);
  const finished = useLiveOperationStore((s) => (wizard.operationId ? (s.live.get(wizard.operationId)?.finished ?? null) : null));
  const maxReachable = maxReachableStep(wizard);
  const current = currentStepOf(wizard.operationId, finished?.status ?? null, wizard.step);
  const runningClone = wizard.operationId !== null && finished === null;
  const showStartOver = (wizard.sourceProfileId !== null || wizard.operationId !== null) && !runningClone;
  const setStep = (step: WizardStep) => useCloneWizardStore.getState().setStep(step);

  let body;
  let bodyKey: string;
  if (profileCount === 0 && !wizard.operationId) {
    bodyKey = "empty";
    body = (
      <EmptyState
        icon={ServerIcon}
        title="Add connections first"
        description="Cloning needs at least one saved connection for the source and the destination."
        action={<Button onClick={() => useNavigationStore.getState().requestNewConnection()}>New connection</Button>}
      />
    );
  } else if (wizard.operationId) {
    bodyKey = `run-${wizard.operationId}`;
    body = <CloneProgressView operationId={wizard.operationId} onNewClone={() => useCloneWizardStore.getState().reset()} />;
  } else if (wizard.step === 0) {
    bodyKey = "0";
    body = <SourceStep onContinue={() => setStep(1)} />;
  } else if (wizard.step === 1) {
    bodyKey = "1";
    body = <DestinationStep onBack={() => setStep(0)} onContinue={() => setStep(2)} />;
  } else if (wizard.step === 2 || !wizard.report || !wizard.report.canProceed) {
    bodyKey = "2";
    body = <ValidateStep onBack={() => setStep(1)} onContinue={() => setStep(3)} />;
  } else {
    bodyKey = "3";
    body = (
      <ConfirmStep
        onBack={() => setStep(2)}
        onStarted={(id) => {
          const store = useCloneWizardStore.getState();
          store.setOperation(id);
          store.setStep(4);
        }}
      />
    );
  }

  return (
    <div className="grid gap-6">
      <PageHeader
        title="Clone Database"
        description="Export a source database and import it into a destination — safely."
        actions={
          showStartOver && (
            <Button variant="outline" onClick={() => useCloneWizardStore.getState().reset()}>
              <RotateCcwIcon /> Start over
            </Button>
          )
        }
      />
      <StepBar current={current} maxReachable={maxReachable} onSelect={setStep} />
      <div key={bodyKey}>{body}</div>
    </div>
  );
}

function StepBar({
  current,
  maxReachable,
  onSelect,
}: {
  current: number;
  maxReachable: number;
  onSelect: (step: WizardStep) => void;
}) {
  return (
    <ol aria-label="Clone steps" className="relative grid grid-cols-5">
      <div className="absolute top-4 right-[10%] left-[10%] h-0.5 bg-border">
        <div className="h-full bg-primary transition-[width]" style={{ width: `${Math.min(1, current / 4) * 100}%` }} />
      </div>
      {STEP_LABELS.map((label, index) => {
        const isCurrent = index === current;
        const enabled = index <= maxReachable && !isCurrent && current < 4;
        return (
          <li key={label} className="relative flex justify-center">
            <button
              type="button"
              disabled={!enabled}
              aria-current={isCurrent ? "step" : undefined}
              onClick={() => onSelect(index as WizardStep)}
              className="grid justify-items-center gap-1 rounded-md px-2 py-1 outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:cursor-default"
            >
              <span
                className={cn(
                  "flex items-center justify-center rounded-full border text-sm",
                  index < current && "size-8 border-primary bg-primary/15 text-primary",
                  isCurrent && "size-9 border-primary bg-primary text-base font-bold text-primary-foreground",
                  index > current && "size-8 bg-muted text-muted-foreground",
                )}
              >
                {index < current ? <CheckIcon className="size-4" /> : index + 1}
              </span>
              <span className={cn("text-xs", isCurrent && "font-bold")}>{label}</span>
            </button>
          </li>
        );
      })}
    </ol>
  );
}
