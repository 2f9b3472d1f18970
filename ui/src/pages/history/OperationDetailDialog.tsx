import { useEffect, useState } from "react";
import { BreakableName } from "../../components/BreakableName";
import { FolderOpenIcon, RotateCcwIcon, Trash2Icon } from "lucide-react";
import { toast } from "sonner";
import { CopyButton } from "../../components/clipboard";
import { DetailList, DetailRow } from "../../components/DetailList";
import { LocalityBadge, ModeBadge, StatusBadge } from "../../components/badges";
import { ErrorAlert } from "../../components/ErrorAlert";
import { LogView } from "../../components/LogView";
import { Button } from "../../components/ui/button";
import {
  Dialog,
  DialogBody,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "../../components/ui/dialog";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "../../components/ui/tabs";
import { api } from "../../lib/api";
import { formatBytes, formatDateTime, formatDuration, formatNumber, MISSING } from "../../lib/format";
import { exportKind, labelOf, stageLabels } from "../../lib/labels";
import type { AppError, OperationDetail, RevealWhich } from "../../lib/types";
import { useLiveOperationStore } from "../../stores/liveOperations";
import { Spinner } from "../shared/Field";
import { isActiveStatus, shownLogs } from "./historyLoad";

interface OperationDetailDialogProps {
  operationId: string | null;
  onClose: () => void;
  onRetry: (id: string) => void;
  onDelete: (id: string) => void;
}

export function OperationDetailDialog({ operationId, onClose, onRetry, onDelete }: OperationDetailDialogProps) {
  const finishedCounter = useLiveOperationStore((s) => s.finishedCounter);
  const liveLogs = useLiveOperationStore((s) => (operationId ? s.live.get(operationId)?.logs : undefined));
  const [detail, setDetail] = useState<OperationDetail | null>(null);
  const [error, setError] = useState<AppError | null>(null);

  useEffect(() => {
    setError(null);
    if (!operationId) {
      setDetail(null);
      return;
    }
    let current = true;
    api.getOperation(operationId).then(
      (answer) => current && setDetail(answer),
      (failure: AppError) => current && setError(failure),
    );
    return () => {
      current = false;
    };
  }, [operationId, finishedCounter]);

  const shownDetail = detail && detail.operation.id === operationId ? detail : null;
  const op = shownDetail?.operation ?? null;
  const active = op ? isActiveStatus(op.status) : false;
  const lines = shownDetail ? shownLogs(active, liveLogs, shownDetail.logs) : [];

  const reveal = (which: RevealWhich) => {
    if (!op) return;
    api.revealOperationFile(op.id, which).catch((failure: AppError) => toast.error(failure.message));
  };

  return (
    <Dialog open={operationId !== null} onOpenChange={(open) => !open && onClose()}>
      <DialogContent className="sm:max-w-3xl">
        <DialogHeader>
          <DialogTitle className="flex flex-wrap items-center gap-2">
            {op ? (
              <>
                <BreakableName text={op.sourceDatabase} className="font-mono" />→<BreakableName text={op.destinationDatabase} className="font-mono" />
                <StatusBadge status={op.status} />
              </>
            ) : (
              "Clone operation"
            )}
          </DialogTitle>
          <DialogDescription>{op ? `Started ${formatDateTime(op.startedAt)}` : "Loading…"}</DialogDescription>
        </DialogHeader>
        {error && <ErrorAlert title="Could not load the operation" error={error} />}
        {!op && !error && (
          <div className="flex justify-center p-6">
            <Spinner />
          </div>
        )}
        {op && (
          <DialogBody>
            <Tabs defaultValue="summary">
              <TabsList>
                <TabsTrigger value="summary">Summary</TabsTrigger>
                <TabsTrigger value="logs">Logs ({lines.length})</TabsTrigger>
              </TabsList>
              <TabsContent value="summary" className="grid gap-4 pt-3">
                {op.errorSummary && (
                  <ErrorAlert
                    variant={op.status === "cancelled" ? "warning" : "error"}
                    error={{
                      code: op.status === "cancelled" ? "cancelled" : "import",
                      message: op.errorSummary,
                      ...(op.errorDetails ? { details: op.errorDetails } : {}),
                    }}
                  />
                )}
                {op.partialImport && (
                  <p className="rounded-md border border-amber-500/30 bg-amber-500/10 p-3 text-sm text-amber-700 dark:text-amber-300">
                    The destination may contain partially imported data. It was not cleaned up automatically.
                  </p>
                )}
                <DetailList>
                  <DetailRow
                    label="Operation ID"
                    value={
                      <span className="flex items-center gap-1">
                        <span className="selectable font-mono text-xs">{op.id}</span>
                        <CopyButton text={op.id} label="Copy ID" size="icon-xs" />
                      </span>
                    }
                  />
                  <DetailRow
                    label="Source"
                    value={
                      <span className="grid">
                        <span>
                          <BreakableName text={op.sourceDatabase} /> · <BreakableName text={op.sourceProfileName} />
                        </span>
                        <BreakableName text={op.sourceEndpoint} className="font-mono text-xs text-muted-foreground" />
                      </span>
                    }
                  />
                  <DetailRow
                    label="Destination"
                    value={
                      <span className="grid">
                        <span>
                          <BreakableName text={op.destinationDatabase} /> · <BreakableName text={op.destinationProfileName} />
                        </span>
                        <BreakableName text={op.destinationEndpoint} className="font-mono text-xs text-muted-foreground" />
                      </span>
                    }
                  />
                  <DetailRow
                    label="Mode"
                    value={
                      <span className="flex gap-1">
                        <ModeBadge mode={op.destinationMode} />
                        <LocalityBadge remote={op.destinationIsRemote} />
                      </span>
                    }
                  />
                  <DetailRow label="Last stage" value={labelOf(stageLabels, op.stage)} />
                  <DetailRow label="Started" value={formatDateTime(op.startedAt)} />
                  <DetailRow label={op.status === "completed" ? "Completed" : "Ended"} value={formatDateTime(op.completedAt)} />
                  <DetailRow label="Duration" value={formatDuration(op.durationMs)} />
                  <DetailRow label={exportKind(op) ? `Export size (${exportKind(op)})` : "Export size"} value={formatBytes(op.exportSizeBytes)} />
                  <DetailRow label="Tables" value={formatNumber(op.tableCount)} />
                  <DetailRow label="Rows imported" value={formatNumber(op.rowsImported)} />
                  <DetailRow
                    label="SHA-256"
                    value={op.checksum ? <span className="selectable font-mono text-xs break-all">{op.checksum}</span> : MISSING}
                  />
                  <DetailRow label="Partial import" value={op.partialImport ? "Possible" : "No"} />
                  {op.backupPath && <FileRow label="Backup" path={op.backupPath} onReveal={() => reveal("backup")} />}
                  {op.exportPath && <FileRow label="Kept export" path={op.exportPath} onReveal={() => reveal("export")} />}
                </DetailList>
              </TabsContent>
              <TabsContent value="logs" className="pt-3">
                <LogView lines={lines} follow={active} className="h-[50vh]" />
              </TabsContent>
            </Tabs>
          </DialogBody>
        )}
        {/* Below the body, so that they stay in view however long the summary. */}
        {op && (op.retryable || !active) && (
          <DialogFooter className="sm:justify-start">
            {op.retryable && (
              <Button onClick={() => onRetry(op.id)}>
                <RotateCcwIcon /> Retry (re-validates)
              </Button>
            )}
            {!active && (
              <Button variant="outline" onClick={() => onDelete(op.id)}>
                <Trash2Icon /> Delete entry
              </Button>
            )}
          </DialogFooter>
        )}
      </DialogContent>
    </Dialog>
  );
}

// A file the operation left behind, with the button that shows it in the file manager.
function FileRow({ label, path, onReveal }: { label: string; path: string; onReveal: () => void }) {
  return (
    <DetailRow
      label={label}
      value={
        <span className="flex items-center gap-2">
          <BreakableName text={path} className="selectable font-mono text-xs" />
          <Button variant="outline" size="xs" onClick={onReveal}>
            <FolderOpenIcon /> Reveal
          </Button>
        </span>
      }
    />
  );
}
