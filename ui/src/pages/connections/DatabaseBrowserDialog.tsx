import { useEffect, useRef, useState } from "react";
import { BreakableName } from "../../components/BreakableName";
import { DatabaseIcon, RefreshCwIcon } from "lucide-react";
import { EmptyState } from "../../components/EmptyState";
import { ErrorAlert } from "../../components/ErrorAlert";
import { Button } from "../../components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "../../components/ui/dialog";
import { Input } from "../../components/ui/input";
import { Table, TableBody, TableCell, TableHead, TableHeader, TableRow } from "../../components/ui/table";
import { api } from "../../lib/api";
import { formatBytes, formatNumber } from "../../lib/format";
import { withHostKeyTrust } from "../../lib/hostKeyTrust";
import type { AppError, ConnectionProfile, DatabaseSummary } from "../../lib/types";
import { cn } from "../../lib/utils";
import { failureTitle } from "../shared/errorToast";
import { Spinner } from "../shared/Field";

export function DatabaseBrowserDialog({ profile, onClose }: { profile: ConnectionProfile | null; onClose: () => void }) {
  const [databases, setDatabases] = useState<DatabaseSummary[] | null>(null);
  const [error, setError] = useState<AppError | null>(null);
  const [loading, setLoading] = useState(false);
  const [filter, setFilter] = useState("");
  const ticket = useRef(0);

  const load = (id: string) => {
    const mine = ++ticket.current;
    setLoading(true);
    setError(null);
    withHostKeyTrust(() => api.listDatabases(id)).then(
      (list) => mine === ticket.current && setDatabases(list),
      (failure: AppError) => mine === ticket.current && setError(failure),
    ).finally(() => mine === ticket.current && setLoading(false));
  };

  useEffect(() => {
    setDatabases(null);
    setFilter("");
    if (profile) load(profile.id);
    else ticket.current += 1;
  }, [profile]);

  const needle = filter.toLowerCase();
  const shown = databases?.filter((d) => d.name.toLowerCase().includes(needle)) ?? null;

  return (
    <Dialog open={profile !== null} onOpenChange={(open) => !open && onClose()}>
      <DialogContent className="sm:max-w-xl">
        <DialogHeader>
          <DialogTitle>
            Databases on <BreakableName text={profile?.name ?? ""} />
          </DialogTitle>
          <DialogDescription>System schemas are hidden. Sizes are approximate (from information_schema).</DialogDescription>
        </DialogHeader>
        <div className="flex gap-2">
          <Input
            value={filter}
            onChange={(e) => setFilter(e.target.value)}
            placeholder="Filter databases"
            aria-label="Filter databases"
          />
          <Button
            variant="outline"
            size="icon"
            aria-label="Refresh"
            disabled={loading}
            onClick={() => profile && load(profile.id)}
          >
            <RefreshCwIcon className={cn(loading && "animate-spin")} />
          </Button>
        </div>
        {error && <ErrorAlert title={failureTitle(error, "Could not list databases")} error={error} />}
        {loading && !databases ? (
          <p className="flex items-center gap-2 text-sm text-muted-foreground">
            <Spinner /> Connecting…
          </p>
        ) : databases && databases.length === 0 ? (
          <EmptyState icon={DatabaseIcon} title="No databases" description="This account cannot see any user databases." />
        ) : (
          shown && (
            <div className="max-h-[50vh] overflow-y-auto">
              {/* A long name wraps in its own column; the figures keep theirs. */}
              <Table className="table-fixed">
                <TableHeader>
                  <TableRow>
                    <TableHead>Name</TableHead>
                    <TableHead className="w-20 text-right">Tables</TableHead>
                    <TableHead className="w-24 text-right">Size</TableHead>
                  </TableRow>
                </TableHeader>
                <TableBody>
                  {shown.map((d) => (
                    <TableRow key={d.name}>
                      <TableCell className="font-mono">
                        <BreakableName text={d.name} />
                      </TableCell>
                      <TableCell className="text-right">{formatNumber(d.tableCount)}</TableCell>
                      <TableCell className="text-right">{formatBytes(d.sizeBytes)}</TableCell>
                    </TableRow>
                  ))}
                </TableBody>
              </Table>
            </div>
          )
        )}
      </DialogContent>
    </Dialog>
  );
}
