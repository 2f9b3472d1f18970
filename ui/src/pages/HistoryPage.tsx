import { useEffect, useMemo, useRef, useState } from "react";
import { HistoryIcon, RefreshCwIcon, SearchIcon, Trash2Icon } from "lucide-react";
import { toast } from "sonner";
import { StatusBadge } from "../components/badges";
import { EmptyState } from "../components/EmptyState";
import { ErrorAlert } from "../components/ErrorAlert";
import { PageHeader } from "../components/PageHeader";
import { Button } from "../components/ui/button";
import { Input } from "../components/ui/input";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "../components/ui/select";
import { Table, TableBody, TableCell, TableHead, TableHeader, TableRow } from "../components/ui/table";
import { api } from "../lib/api";
import { formatBytes, formatDateTime, counted, formatDuration, formatNumber } from "../lib/format";
import { statusLabels, statusOrder } from "../lib/labels";
import type { AppError, CloneOperation } from "../lib/types";
import { cn } from "../lib/utils";
import { useLiveOperationStore } from "../stores/liveOperations";
import { useNavigationStore } from "../stores/navigation";
import { clearedText, createLoadScheduler, historyFilter, loadDelay, type StatusFilter } from "./history/historyLoad";
import { OperationDetailDialog } from "./history/OperationDetailDialog";
import { retryClone } from "./history/retry";
import { ConfirmDialog } from "./shared/ConfirmDialog";
import { Spinner } from "./shared/Field";

export function HistoryPage() {
  const detailId = useNavigationStore((s) => s.historyDetailId);
  const finishedCounter = useLiveOperationStore((s) => s.finishedCounter);
  const liveCount = useLiveOperationStore((s) => s.live.size);
  const [list, setList] = useState<CloneOperation[] | null>(null);
  const [error, setError] = useState<AppError | null>(null);
  const [status, setStatus] = useState<StatusFilter>("all");
  const [search, setSearch] = useState("");
  const [loading, setLoading] = useState(false);
  const [clearOpen, setClearOpen] = useState(false);
  const [deleteId, setDeleteId] = useState<string | null>(null);
  const filterRef = useRef({ status, search });
  filterRef.current = { status, search };
  const alive = useRef(true);

  const scheduler = useMemo(
    () =>
      createLoadScheduler(() => {
        const { status: s, search: q } = filterRef.current;
        setLoading(true);
        api
          .listHistory(historyFilter(s, q))
          .then(
            (answer) => {
              if (!alive.current) return;
              setList(answer);
              setError(null);
            },
            (failure: AppError) => alive.current && setError(failure),
          )
          .finally(() => alive.current && setLoading(false));
      }),
    [],
  );

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      scheduler.cancel();
    };
  }, [scheduler]);

  useEffect(() => {
    scheduler.schedule(loadDelay(search));
  }, [status, search, finishedCounter, liveCount, scheduler]);

  const loadNow = () => scheduler.schedule(0);

  // The detail and the live entry go only once the record is really removed.
  const confirmDelete = async (id: string) => {
    try {
      await api.deleteOperation(id);
    } catch (failure) {
      toast.error((failure as AppError).message);
      return;
    }
    if (useNavigationStore.getState().historyDetailId === id) useNavigationStore.getState().openHistoryDetail(null);
    useLiveOperationStore.getState().dismiss(id);
    loadNow();
  };

  const confirmClear = async () => {
    try {
      const removed = await api.clearHistory();
      toast.success(clearedText(removed));
    } catch (failure) {
      toast.error((failure as AppError).message);
      return;
    }
    loadNow();
  };

  const filtered = status !== "all" || search.trim() !== "";

  return (
    <div className="grid gap-5">
      <PageHeader
        title="Clone History"
        description="Every clone is recorded with its logs, checksum and outcome."
        actions={
          <>
            <Button variant="outline" size="icon" aria-label="Refresh" disabled={loading} onClick={loadNow}>
              <RefreshCwIcon className={cn(loading && "animate-spin")} />
            </Button>
            <Button variant="outline" disabled={!list || list.length === 0} onClick={() => setClearOpen(true)}>
              <Trash2Icon /> Clear history
            </Button>
          </>
        }
      />
      <div className="flex flex-wrap items-center gap-3">
        <div className="relative">
          <SearchIcon className="pointer-events-none absolute top-1/2 left-2.5 size-4 -translate-y-1/2 text-muted-foreground" />
          <Input
            value={search}
            onChange={(e) => setSearch(e.target.value)}
            placeholder="Search databases or connections"
            aria-label="Search history"
            className="w-72 pl-8"
          />
        </div>
        <Select value={status} onValueChange={(v) => setStatus(v as StatusFilter)}>
          <SelectTrigger aria-label="Filter by status" className="h-8 w-40">
            <SelectValue />
          </SelectTrigger>
          <SelectContent>
            <SelectItem value="all">All statuses</SelectItem>
            {statusOrder.map((s) => (
              <SelectItem key={s} value={s}>
                {statusLabels[s]}
              </SelectItem>
            ))}
          </SelectContent>
        </Select>
        {list && <span className="text-sm text-muted-foreground">{counted(list.length, "operation", "operations")}</span>}
      </div>
      {error && <ErrorAlert title="Could not load history" error={error} />}
      {!list ? (
        !error && (
          <div className="flex justify-center p-8">
            <Spinner />
          </div>
        )
      ) : list.length === 0 ? (
        filtered ? (
          <EmptyState icon={HistoryIcon} title="No matching operations" description="Try a different filter." />
        ) : (
          <EmptyState icon={HistoryIcon} title="No clones yet" description="Completed, failed and cancelled clones appear here." />
        )
      ) : (
        <div className="surface overflow-hidden">
          {/* Fixed columns: long names are cut in their own cells (the whole text in their titles),
              so that status and figures stay in view; each figure column holds its widest value
              (1023 MB, 12h 59m, 1,002,003) on one line. */}
          <Table className="table-fixed">
            <TableHeader>
              <TableRow>
                <TableHead className="w-28">Started</TableHead>
                <TableHead>Source</TableHead>
                <TableHead>Destination</TableHead>
                <TableHead className="w-28">Status</TableHead>
                <TableHead className="w-[4.5rem] text-right">Duration</TableHead>
                <TableHead className="w-20 text-right" title="Size of the export file">Export</TableHead>
                <TableHead className="w-14 text-right">Tables</TableHead>
                <TableHead className="w-[5.25rem] text-right">Rows</TableHead>
              </TableRow>
            </TableHeader>
            <TableBody>
              {list.map((op) => (
                <TableRow
                  key={op.id}
                  data-operation-id={op.id}
                  className="cursor-pointer"
                  tabIndex={0}
                  onClick={() => useNavigationStore.getState().openHistoryDetail(op.id)}
                  onKeyDown={(e) => {
                    if (e.key !== "Enter") return;
                    // The rest of the key press would reach the control the opening detail focuses.
                    e.preventDefault();
                    useNavigationStore.getState().openHistoryDetail(op.id);
                  }}
                >
                  <TableCell>{formatDateTime(op.startedAt)}</TableCell>
                  <TableCell>
                    <div className="truncate font-mono" title={op.sourceDatabase}>
                      {op.sourceDatabase}
                    </div>
                    <div className="truncate text-xs text-muted-foreground" title={op.sourceProfileName}>
                      {op.sourceProfileName}
                    </div>
                  </TableCell>
                  <TableCell>
                    <div className="truncate font-mono" title={op.destinationDatabase}>
                      {op.destinationDatabase}
                    </div>
                    {/* Where the name and its place do not fit on one line, the place goes below
                        it instead of the name being cut. */}
                    <div className="text-xs text-muted-foreground">
                      <span className="inline-block max-w-full truncate align-bottom" title={op.destinationProfileName}>
                        {op.destinationProfileName}
                      </span>{" "}
                      <span className="whitespace-nowrap">{op.destinationIsRemote ? "· remote" : "· local"}</span>
                    </div>
                  </TableCell>
                  <TableCell>
                    <StatusBadge status={op.status} />
                    {op.partialImport && <div className="text-xs text-amber-600 dark:text-amber-400">partial data possible</div>}
                  </TableCell>
                  <TableCell className="text-right whitespace-nowrap tabular-nums">{formatDuration(op.durationMs)}</TableCell>
                  <TableCell className="text-right whitespace-nowrap tabular-nums">{formatBytes(op.exportSizeBytes)}</TableCell>
                  <TableCell className="text-right whitespace-nowrap tabular-nums">{formatNumber(op.tableCount)}</TableCell>
                  <TableCell className="text-right whitespace-nowrap tabular-nums">{formatNumber(op.rowsImported)}</TableCell>
                </TableRow>
              ))}
            </TableBody>
          </Table>
        </div>
      )}

      <OperationDetailDialog
        operationId={detailId}
        onClose={() => useNavigationStore.getState().openHistoryDetail(null)}
        onRetry={(id) => void retryClone(id)}
        onDelete={setDeleteId}
      />
      <ConfirmDialog
        open={deleteId !== null}
        onClose={() => setDeleteId(null)}
        title="Delete this history entry?"
        description="The record and its logs are removed. No database is affected."
        confirmLabel="Delete"
        destructive
        onConfirm={() => {
          if (deleteId) void confirmDelete(deleteId);
        }}
      />
      <ConfirmDialog
        open={clearOpen}
        onClose={() => setClearOpen(false)}
        title="Clear clone history?"
        description="All finished operations and their logs are removed from this computer. Running clones are kept. No database is affected."
        confirmLabel="Clear history"
        destructive
        onConfirm={() => void confirmClear()}
      />
    </div>
  );
}
