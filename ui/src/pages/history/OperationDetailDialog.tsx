import { useEffect, useState } from "react";
import { FolderOpenIcon, RotateCcwIcon, Trash2Icon } from "lucide-react";
import { toast } from "sonner";
import { CopyButton } from "../../components/clipboard";
import { DetailList, DetailRow } from "../../components/DetailList";
import { LocalityBadge, ModeBadge, StatusBadge } from "../../components/badges";
import { ErrorAlert } from "../../components/ErrorAlert";
import { LogView } from "../../components/LogView";
import { Button } from "../../components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "../../components/ui/dialog";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "../../components/ui/tabs";
import { api } from "../../lib/api";
import { formatBytes, formatDateTime, formatDuration, formatNumber, MISSING } from "../../lib/format";
import { labelOf, stageLabels } from "../../lib/labels";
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
      <DialogContent className="max-h-[90vh] overflow-y-auto sm:max-w-3xl">
        <DialogHeader>
          <DialogTitle className="flex flex-wrap items-center gap-2">
            {op ? (
              <>
                <span className="font-mono">{op.sourceDatabase}</span>→<span className="font-mono">{op.destinationDatabase}</span>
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
                        {op.sourceDatabase} · {op.sourceProfileName}
                      </span>
                      <span className="font-mono text-xs text-muted-foreground">{op.sourceEndpoint}</span>
                    </span>
                  }
                />
                <DetailRow
                  label="Destination"
                  value={
                    <span className="grid">
                      <span>
                        {op.destinationDatabase} · {op.destinationProfileName}
                      </span>
                      <span className="font-mono text-xs text-muted-foreground">{op.destinationEndpoint}</span>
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
                <DetailRow label="Export size (compressed)" value={formatBytes(op.exportSizeBytes)} />
                <DetailRow label="Tables" value={formatNumber(op.tableCount)} />
                <DetailRow label="Rows imported" value={formatNumber(op.rowsImported)} />
                <DetailRow
                  label="SHA-256"
                  value={op.checksum ? <span className="selectable font-mono text-xs break-all">{op.checksum}</span> : MISSING}
                />
                <DetailRow label="Partial import" value={op.partialImport ? "Possible" : "No"} />
                {op.backupPath && (
                  <DetailRow
                    label="Backup"
                    value={
                      <span className="flex items-center gap-2">
                        <span className="selectable font-mono text-xs break-all">{op.backupPath}</span>
                        <Button variant="outline" size="xs" onClick={() => reveal("backup")}>
                          <FolderOpenIcon /> Reveal
                        </Button>
                      </span>
                    }
                  />
                )}
                {op.exportPath && (
                  <DetailRow
                    label="Kept export"
                    value={
                      <span className="flex items-center gap-2">
                        <span className="selectable font-mono text-xs break-all">{op.exportPath}</span>
                        <Button variant="outline" size="xs" onClick={() => reveal("export")}>
                          <FolderOpenIcon /> Reveal
                        </Button>
                      </span>
                    }
                  />
                )}
              </DetailList>
              <div className="flex gap-2">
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
              </div>
            </TabsContent>
            <TabsContent value="logs" className="pt-3">
              <LogView lines={lines} follow={active} className="h-[50vh]" />
            </TabsContent>
          </Tabs>
        )}
      </DialogContent>
    </Dialog>
  );
}
