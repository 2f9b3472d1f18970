import { useEffect, useState } from "react";
import { LockIcon } from "lucide-react";
import { ErrorAlert } from "../../components/ErrorAlert";
import { Button } from "../../components/ui/button";
import { api } from "../../lib/api";
import { withHostKeyTrust } from "../../lib/hostKeyTrust";
import type { AppError } from "../../lib/types";
import { useCloneWizardStore } from "../../stores/cloneWizard";
import { ConnectionSelect } from "../shared/ConnectionSelect";
import { failureTitle } from "../shared/errorToast";
import { Field, Spinner } from "../shared/Field";
import { useDatabaseList } from "../shared/useDatabaseList";
import { DatabaseSelect } from "./DatabaseSelect";
import { SourceSummary } from "./Summaries";

export function SourceStep({ onContinue }: { onContinue: () => void }) {
  const profileId = useCloneWizardStore((s) => s.sourceProfileId);
  const database = useCloneWizardStore((s) => s.sourceDatabase);
  const info = useCloneWizardStore((s) => s.sourceInfo);
  const revision = useCloneWizardStore((s) => s.sourceRevision);
  const list = useDatabaseList(profileId, revision);
  const [inspecting, setInspecting] = useState(false);
  const [error, setError] = useState<AppError | null>(null);

  useEffect(() => {
    setError(null);
    if (!profileId || !database || info) return;
    let current = true;
    setInspecting(true);
    withHostKeyTrust(() => api.inspectSourceDatabase(profileId, database))
      .then(
        (result) => current && useCloneWizardStore.getState().setSourceInfo(result, revision),
        (failure: AppError) => current && setError(failure),
      )
      .finally(() => current && setInspecting(false));
    return () => {
      current = false;
      setInspecting(false);
    };
  }, [profileId, database, info, revision]);

  const missing =
    database && list.databases && !list.loading && !list.databases.some((d) => d.name === database) ? database : null;

  return (
    <div className="grid gap-5">
      <p className="flex items-center gap-2 rounded-md border bg-muted/50 p-3 text-sm">
        <LockIcon className="size-4 shrink-0" />
        <span>
          The source is only ever read. It is exported with a consistent snapshot (<code>--single-transaction</code>) and never
          modified.
        </span>
      </p>
      <div className="grid gap-4 md:grid-cols-2">
        <Field id="source-connection" label="Source connection">
          <ConnectionSelect
            id="source-connection"
            value={profileId}
            onChange={(id) => useCloneWizardStore.getState().setSource(id, null)}
          />
        </Field>
        <Field id="source-database" label="Source database">
          <DatabaseSelect
            id="source-database"
            profileId={profileId}
            databases={list.databases}
            loading={list.loading}
            value={database && list.databases?.some((d) => d.name === database) ? database : ""}
            onChange={(name) => useCloneWizardStore.getState().setSource(profileId, name)}
            onReload={list.reload}
          />
        </Field>
      </div>
      {list.error && <ErrorAlert title={failureTitle(list.error, "Could not list databases")} error={list.error} />}
      {missing && (
        <ErrorAlert
          variant="warning"
          error={{ code: "not_found", message: `Database “${missing}” was not found on this connection.` }}
        />
      )}
      {inspecting && (
        <p className="flex items-center gap-2 text-sm text-muted-foreground">
          <Spinner /> Inspecting source database…
        </p>
      )}
      {error && <ErrorAlert title="Could not inspect the source database" error={error} />}
      {info && <SourceSummary info={info} />}
      <div className="flex justify-end">
        <Button disabled={!info} onClick={onContinue}>
          Continue
        </Button>
      </div>
    </div>
  );
}
