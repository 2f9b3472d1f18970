import { useEffect, useRef, useState } from "react";
import { ShieldCheckIcon, ShieldOffIcon } from "lucide-react";
import { ErrorAlert } from "../../components/ErrorAlert";
import { BreakableName } from "../../components/BreakableName";
import { Dialog, DialogBody, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "../../components/ui/dialog";
import { api } from "../../lib/api";
import { withHostKeyTrust } from "../../lib/hostKeyTrust";
import type { AppError, ConnectionProfile, LocalityReport } from "../../lib/types";
import { cn } from "../../lib/utils";
import { Spinner } from "../shared/Field";
import { LocalityEvidenceList } from "../shared/LocalityEvidenceList";

export function LocalityCheckDialog({ profile, onClose }: { profile: ConnectionProfile | null; onClose: () => void }) {
  const [result, setResult] = useState<LocalityReport | null>(null);
  const [error, setError] = useState<AppError | null>(null);
  const ticket = useRef(0);

  useEffect(() => {
    const mine = ++ticket.current;
    setResult(null);
    setError(null);
    if (!profile) return;
    withHostKeyTrust(() => api.verifyProfileLocality(profile.id)).then(
      (report) => mine === ticket.current && setResult(report),
      (failure: AppError) => mine === ticket.current && setError(failure),
    );
  }, [profile]);

  return (
    <Dialog open={profile !== null} onOpenChange={(open) => !open && onClose()}>
      <DialogContent className="sm:max-w-xl">
        <DialogHeader>
          <DialogTitle>
            Local identity check — <BreakableName text={profile?.name ?? ""} />
          </DialogTitle>
          <DialogDescription>
            Only connections verified as a MySQL server on this machine can ever be wiped and replaced. Everything else is
            treated as remote.
          </DialogDescription>
        </DialogHeader>
        {error ? (
          <ErrorAlert title="Verification failed" error={error} />
        ) : !result ? (
          <p className="flex items-center gap-2 text-sm text-muted-foreground">
            <Spinner /> Verifying…
          </p>
        ) : (
          <DialogBody className="grid gap-3">
            <div
              className={cn(
                "flex items-start gap-2 rounded-md border p-3 text-sm whitespace-pre-wrap",
                result.verifiedLocal
                  ? "border-emerald-500/30 bg-emerald-500/10 text-emerald-700 dark:text-emerald-300"
                  : "border-orange-500/30 bg-orange-500/10 text-orange-700 dark:text-orange-300",
              )}
            >
              {result.verifiedLocal ? <ShieldCheckIcon className="size-4 shrink-0" /> : <ShieldOffIcon className="size-4 shrink-0" />}
              {result.summary}
            </div>
            <LocalityEvidenceList report={result} />
          </DialogBody>
        )}
      </DialogContent>
    </Dialog>
  );
}
