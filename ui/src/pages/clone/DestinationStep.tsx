import { useEffect, useRef, useState, type FormEvent } from "react";
import { RefreshCwIcon, SearchIcon } from "lucide-react";
import { ErrorAlert } from "../../components/ErrorAlert";
import { Button } from "../../components/ui/button";
import { Input } from "../../components/ui/input";
import { Label } from "../../components/ui/label";
import { RadioGroup, RadioGroupItem } from "../../components/ui/radio-group";
import { api } from "../../lib/api";
import { withHostKeyTrust } from "../../lib/hostKeyTrust";
import type { AppError } from "../../lib/types";
import { useCloneWizardStore } from "../../stores/cloneWizard";
import { ConnectionSelect } from "../shared/ConnectionSelect";
import { failureTitle } from "../shared/errorToast";
import { Field, Spinner } from "../shared/Field";
import { useDatabaseList } from "../shared/useDatabaseList";
import { validateDatabaseNameInput } from "./databaseName";
import { DatabaseSelect } from "./DatabaseSelect";
import { freeCopyName, sameServer } from "./destinationProposal";
import { BackupOption, DestinationSummary } from "./Summaries";
import { uncheckedDestinationText, type DestinationKind } from "./wizard";

export function DestinationStep({ onBack, onContinue }: { onBack: () => void; onContinue: () => void }) {
  const profileId = useCloneWizardStore((s) => s.destinationProfileId);
  const database = useCloneWizardStore((s) => s.destinationDatabase);
  const info = useCloneWizardStore((s) => s.destinationInfo);
  const revision = useCloneWizardStore((s) => s.destinationRevision);
  const list = useDatabaseList(profileId, revision);
  // What the user typed over the store's name; the store drops it with that name, so no draft
  // typed over an earlier name is ever shown against a newer one.
  const typed = useCloneWizardStore((s) => s.destinationDraft);
  const [kind, setKind] = useState<DestinationKind>("new");
  const nameDraft = typed ?? database;
  const [inspecting, setInspecting] = useState(false);
  const [error, setError] = useState<AppError | null>(null);
  // Set while the step keeps from proposing the source database itself: "probe" until the
  // inspection of the source's name tells the destination's server, "copy" until the list gives
  // a free name beside the source.
  const [proposal, setProposal] = useState<{ profileId: string; stage: "probe" | "copy" } | null>(null);
  const proposalRef = useRef(proposal);
  proposalRef.current = proposal;

  // Set once the user picks a kind for the current name: a list that loads after that must not
  // take the pick back from under them.
  const picked = useRef(false);
  useEffect(() => {
    picked.current = false;
  }, [profileId, database]);

  const listed = !!database && !!list.databases?.some((d) => d.name === database);
  useEffect(() => {
    if (listed && !proposal && !picked.current) setKind("existing");
  }, [listed, proposal]);

  useEffect(() => {
    const source = useCloneWizardStore.getState().sourceInfo;
    if (proposal?.stage !== "copy" || proposal.profileId !== profileId || !list.databases || !source) return;
    setProposal(null);
    useCloneWizardStore.getState().setDestination(profileId, freeCopyName(source.name, list.databases.map((d) => d.name)), true);
  }, [proposal, profileId, list.databases]);

  useEffect(() => {
    setError(null);
    if (!profileId || !database || info || validateDatabaseNameInput(database) !== null) return;
    let current = true;
    setInspecting(true);
    withHostKeyTrust(() => api.inspectDestinationDatabase(profileId, database))
      .then(
        (result) => {
          if (!current) return;
          const state = useCloneWizardStore.getState();
          const probe = proposalRef.current?.stage === "probe" && proposalRef.current.profileId === profileId;
          if (probe && state.sourceInfo?.name === database && sameServer(result.server, state.sourceInfo.server)) {
            // The proposed name is the source database on its own server: never offer it for replacing.
            setProposal({ profileId, stage: "copy" });
            state.setDestination(profileId, "", true);
            return;
          }
          if (probe) setProposal(null);
          state.setDestinationInfo(result, revision);
        },
        (failure: AppError) => current && setError(failure),
      )
      .finally(() => current && setInspecting(false));
    return () => {
      current = false;
      setInspecting(false);
    };
  }, [profileId, database, info, revision]);

  const chooseProfile = (id: string) => {
    const state = useCloneWizardStore.getState();
    const name = state.sourceInfo && !state.destinationDatabase ? state.sourceInfo.name : state.destinationDatabase;
    if (state.sourceInfo && name === state.sourceInfo.name) {
      // The source's own profile is the source's server; another profile's server is known once
      // the name has been inspected there.
      const sameProfile = id === state.sourceProfileId;
      setProposal({ profileId: id, stage: sameProfile ? "copy" : "probe" });
      setKind("new");
      state.setDestination(id, sameProfile ? "" : name, true);
      return;
    }
    setProposal(null);
    state.setDestination(id, name, state.destinationProposed);
  };

  // Shown again with a profile but no name (the name proposed from an earlier source was
  // dropped with it), the step proposes from the current source, unless the user typed a name.
  useEffect(() => {
    const state = useCloneWizardStore.getState();
    if (state.destinationProfileId && !state.destinationDatabase && state.destinationDraft === null && state.sourceInfo) {
      chooseProfile(state.destinationProfileId);
    }
    // Once, as the step is shown.
  }, []);

  const choose = (name: string) => {
    setProposal(null);
    if (profileId) useCloneWizardStore.getState().setDestination(profileId, name);
  };

  const draftError = nameDraft ? validateDatabaseNameInput(nameDraft) : null;
  const unchecked = profileId ? uncheckedDestinationText(kind, nameDraft, database, listed) : null;
  const check = (event: FormEvent) => {
    event.preventDefault();
    if (profileId && validateDatabaseNameInput(nameDraft) === null) choose(nameDraft);
  };

  return (
    <div className="grid gap-5">
      <div className="grid gap-4 md:grid-cols-2">
        <Field id="destination-connection" label="Destination connection">
          <ConnectionSelect id="destination-connection" value={profileId} onChange={chooseProfile} />
        </Field>
        <div className="grid gap-1.5">
          <Label id="destination-kind-label">Destination database</Label>
          <RadioGroup
            aria-labelledby="destination-kind-label"
            value={kind}
            onValueChange={(v) => {
              picked.current = true;
              setKind(v as DestinationKind);
            }}
            // A click on the kind already shown is a pick too, though it changes no value.
            onClick={() => (picked.current = true)}
            className="flex gap-4"
          >
            <label className="flex items-center gap-2 text-sm">
              <RadioGroupItem value="new" /> New database name
            </label>
            <label className="flex items-center gap-2 text-sm">
              <RadioGroupItem value="existing" disabled={!profileId} /> Existing database
            </label>
          </RadioGroup>
        </div>
      </div>
      {profileId && kind === "existing" && (
        <Field id="destination-existing" label="Existing database">
          <DatabaseSelect
            id="destination-existing"
            profileId={profileId}
            databases={list.databases}
            loading={list.loading}
            value={listed ? database : ""}
            onChange={choose}
            onReload={list.reload}
          />
        </Field>
      )}
      {profileId && kind === "new" && (
        <form onSubmit={check}>
          <Field
            id="destination-new"
            label="New database name"
            hint="Created only if the account is allowed to. If it already exists, it is inspected instead."
            error={draftError}
          >
            <div className="flex gap-2">
              <Input
                id="destination-new"
                value={nameDraft}
                onChange={(e) => useCloneWizardStore.getState().setDestinationDraft(e.target.value)}
                placeholder="app_copy"
                spellCheck={false}
                autoComplete="off"
                aria-invalid={draftError ? true : undefined}
                className="font-mono"
              />
              <Button type="submit" variant="outline" disabled={!nameDraft || draftError !== null}>
                <SearchIcon /> Check
              </Button>
            </div>
          </Field>
        </form>
      )}
      {list.error && <ErrorAlert title={failureTitle(list.error, "Could not list destination databases")} error={list.error} />}
      {unchecked && (
        <p role="status" className="text-sm text-muted-foreground">
          {unchecked}
        </p>
      )}
      {!unchecked && inspecting && (
        <p className="flex items-center gap-2 text-sm text-muted-foreground">
          <Spinner /> Inspecting destination…
        </p>
      )}
      {!unchecked && error && <ErrorAlert title="Could not inspect the destination" error={error} />}
      {!unchecked && info && info.database === database && (
        <>
          <DestinationSummary info={info} />
          {info.mode === "replace_local" && <BackupOption />}
        </>
      )}
      <div className="flex justify-between">
        <Button variant="ghost" onClick={onBack}>
          Back
        </Button>
        <div className="flex gap-2">
          {info && !unchecked && (
            <Button
              variant="outline"
              disabled={inspecting}
              onClick={() => useCloneWizardStore.getState().setDestinationInfo(null)}
            >
              <RefreshCwIcon /> Re-inspect
            </Button>
          )}
          <Button disabled={!info || info.mode === "blocked" || inspecting || !!unchecked} onClick={onContinue}>
            Continue
          </Button>
        </div>
      </div>
    </div>
  );
}
