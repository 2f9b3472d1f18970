import { useState } from "react";
import { BreakableName } from "../../components/BreakableName";
import { BanIcon, ChevronDownIcon, ChevronRightIcon, OctagonXIcon, TriangleAlertIcon } from "lucide-react";
import { DetailList, DetailRow } from "../../components/DetailList";
import { EnvironmentBadge, LocalityBadge, ModeBadge } from "../../components/badges";
import { ErrorAlert } from "../../components/ErrorAlert";
import { StatTile } from "../../components/StatTile";
import { Checkbox } from "../../components/ui/checkbox";
import { Label } from "../../components/ui/label";
import { Table, TableBody, TableCell, TableHead, TableHeader, TableRow } from "../../components/ui/table";
import { counted, formatBytes, formatNumber, MISSING, serverLabel } from "../../lib/format";
import type { DestinationInspection, ObjectInventory, SourceInspection } from "../../lib/types";
import { useCloneWizardStore } from "../../stores/cloneWizard";
import { LocalityEvidenceList } from "../shared/LocalityEvidenceList";

export function SourceSummary({ info }: { info: SourceInspection }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="grid gap-4" data-testid="source-summary">
      <div className="flex flex-wrap items-center gap-2">
        <h3 className="font-semibold">
          <BreakableName text={info.name} />
        </h3>
        <EnvironmentBadge environment={info.environment} />
        <span className="text-sm text-muted-foreground">
          on {info.profileName} · {serverLabel(info.server.version)} · {info.charset}/{info.collation}
        </span>
      </div>
      <div className="grid grid-cols-3 gap-3 lg:grid-cols-6">
        <StatTile label="Tables" value={formatNumber(info.tableCount)} />
        <StatTile label="Approx. size" value={formatBytes(info.approxSizeBytes)} />
        <StatTile label="Approx. rows" value={formatNumber(info.approxRows)} />
        <StatTile label="Views" value={formatNumber(info.viewCount)} />
        <StatTile label="Routines" value={formatNumber(info.routineCount)} />
        <StatTile label="Triggers / events" value={`${info.triggerCount} / ${info.eventCount}`} />
      </div>
      {info.nonTransactionalTables.length > 0 && (
        <div className="flex gap-2 rounded-md border border-amber-500/30 bg-amber-500/10 p-3 text-sm text-amber-700 dark:text-amber-300">
          <TriangleAlertIcon className="size-4 shrink-0" />
          <p>
            Some tables are not InnoDB and cannot be exported as part of a consistent snapshot:{" "}
            <span className="font-mono">{info.nonTransactionalTables.join(", ")}</span>
          </p>
        </div>
      )}
      {info.tables.length > 0 && (
        <div>
          <button
            type="button"
            className="flex items-center gap-1 text-sm font-medium"
            aria-expanded={open}
            onClick={() => setOpen((o) => !o)}
          >
            {open ? <ChevronDownIcon className="size-4" /> : <ChevronRightIcon className="size-4" />}
            {`${open ? "Hide" : "Show"} ${counted(info.tables.length, "table", "tables")}`}
          </button>
          {open && (
            <Table>
              <TableHeader>
                <TableRow>
                  <TableHead>Table</TableHead>
                  <TableHead>Engine</TableHead>
                  <TableHead className="text-right">Rows (approx.)</TableHead>
                  <TableHead className="text-right">Data</TableHead>
                  <TableHead className="text-right">Indexes</TableHead>
                </TableRow>
              </TableHeader>
              <TableBody>
                {info.tables.map((t) => (
                  <TableRow key={t.name}>
                    <TableCell className="font-mono">{t.name}</TableCell>
                    <TableCell>{t.engine ?? MISSING}</TableCell>
                    <TableCell className="text-right">{formatNumber(t.approxRows)}</TableCell>
                    <TableCell className="text-right">{formatBytes(t.dataBytes)}</TableCell>
                    <TableCell className="text-right">{formatBytes(t.indexBytes)}</TableCell>
                  </TableRow>
                ))}
              </TableBody>
            </Table>
          )}
        </div>
      )}
    </div>
  );
}

export function objectList(inventory: ObjectInventory): string[] {
  return [
    ...inventory.tables.map((n) => `table ${n}`),
    ...inventory.views.map((n) => `view ${n}`),
    ...inventory.procedures.map((n) => `procedure ${n}`),
    ...inventory.functions.map((n) => `function ${n}`),
    ...inventory.triggers.map((n) => `trigger ${n}`),
    ...inventory.events.map((n) => `event ${n}`),
  ];
}

function ObjectBox({ objects }: { objects: string[] }) {
  return (
    <pre className="max-h-40 overflow-y-auto rounded border bg-background/60 p-2 font-mono text-xs whitespace-pre-wrap">
      {objects.join("\n")}
    </pre>
  );
}

export function DestinationSummary({ info }: { info: DestinationInspection }) {
  const objects = objectList(info.inventory);
  return (
    <div className="grid gap-4" data-testid="destination-summary">
      <div className="flex flex-wrap items-center gap-2">
        <h3 className="font-semibold">
          <BreakableName text={info.database} />
        </h3>
        <EnvironmentBadge environment={info.environment} />
        <LocalityBadge remote={info.isRemote} />
        <ModeBadge mode={info.mode} />
      </div>
      <div className="grid gap-4 md:grid-cols-2">
        <DetailList>
          <DetailRow label="Connection" value={info.profileName} />
          <DetailRow label="Server" value={<BreakableName text={info.endpoint} />} mono />
          <DetailRow label="Version" value={serverLabel(info.server.version)} />
          <DetailRow label="Database" value={info.exists ? "Exists" : "Does not exist (will be created)"} />
          <DetailRow label="Objects" value={info.exists ? info.objectCount : MISSING} />
          <DetailRow label="Location" value={info.isRemote ? "Remote (must be empty, never wiped)" : "Verified local"} />
        </DetailList>
        <div className="grid content-start gap-2">
          <h3 className="text-sm font-medium">Local identity evidence</h3>
          <LocalityEvidenceList report={info.locality} />
        </div>
      </div>
      {info.mode === "blocked" && (
        <div className="grid gap-2 rounded-md border border-destructive/40 bg-destructive/10 p-3 text-sm text-destructive">
          <p className="flex items-center gap-2 font-medium">
            <BanIcon className="size-4" /> This destination cannot be used
          </p>
          {info.blockedReason && <p className="whitespace-pre-wrap">{info.blockedReason}</p>}
          {objects.length > 0 && (
            <>
              <p>Detected objects ({objects.length})</p>
              <ObjectBox objects={objects} />
            </>
          )}
          <p>Remote databases are never wiped or overwritten. Choose a new database name or an empty database.</p>
        </div>
      )}
      {info.mode === "replace_local" && (
        <div className="grid gap-2 rounded-md border border-destructive/40 bg-destructive/10 p-3 text-sm text-destructive">
          <p className="flex items-center gap-2 font-medium">
            <OctagonXIcon className="size-4" /> Existing local data will be permanently deleted
          </p>
          <p>
            <span className="font-mono">{info.database}</span> contains {counted(info.objectCount, "object", "objects")}. If you continue, it will be
            dropped and recreated after the source export has been verified. You will be asked to confirm.
          </p>
          {objects.length > 0 && <ObjectBox objects={objects} />}
        </div>
      )}
      {info.privileges.determined && info.privileges.missing.length > 0 && (
        <ErrorAlert
          variant="warning"
          error={{ code: "validation", message: `The account is missing privileges: ${info.privileges.missing.join(", ")}` }}
        />
      )}
    </div>
  );
}

export function BackupOption() {
  const checked = useCloneWizardStore((s) => s.backupDestination);
  return (
    <div className="flex gap-3 rounded-md border p-3">
      <Checkbox
        id="backup-destination"
        checked={checked}
        onCheckedChange={(value) => useCloneWizardStore.getState().setBackup(value === true)}
      />
      <div className="grid gap-1">
        <Label htmlFor="backup-destination">Back up the existing destination first</Label>
        <p className="text-xs text-muted-foreground">
          A compressed mysqldump of the current local database is saved to the backup folder before anything is deleted. If the
          backup fails, nothing is deleted.
        </p>
      </div>
    </div>
  );
}
