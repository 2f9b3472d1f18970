import { create } from "zustand";
import { useProfileStore } from "./profiles";
import type { ClonePlan, CloneRequest, DestinationInspection, DestinationMode, SourceInspection } from "../lib/types";

export type WizardStep = 0 | 1 | 2 | 3 | 4;

interface CloneWizardFields {
  step: WizardStep;
  sourceProfileId: string | null;
  sourceDatabase: string | null;
  sourceInfo: SourceInspection | null;
  destinationProfileId: string | null;
  destinationDatabase: string;
  // The name came from the source (its own name, or a free copy name beside it), not the user.
  destinationProposed: boolean;
  // What the user typed in the new-name field and has not checked yet.
  destinationDraft: string | null;
  destinationInfo: DestinationInspection | null;
  backupDestination: boolean;
  report: ClonePlan | null;
  // The destination mode of the last report: a dropped report still tells that a backup applies.
  reportMode: DestinationMode | null;
  operationId: string | null;
}

interface CloneWizardState extends CloneWizardFields {
  // Raised by each saved change of that side's chosen profile. An inspection names the revision
  // it was asked at; its answer is dropped once the profile has changed since.
  sourceRevision: number;
  destinationRevision: number;
  setStep: (step: WizardStep) => void;
  setSource: (profileId: string | null, database: string | null) => void;
  setSourceInfo: (info: SourceInspection | null, revision?: number) => void;
  setDestination: (profileId: string | null, database: string, proposed?: boolean) => void;
  setDestinationDraft: (draft: string | null) => void;
  setDestinationInfo: (info: DestinationInspection | null, revision?: number) => void;
  setBackup: (flag: boolean) => void;
  setReport: (plan: ClonePlan | null) => void;
  setOperation: (id: string | null) => void;
  prefill: (request: CloneRequest) => void;
  reset: () => void;
  profileChanged: (id: string, removed: boolean) => void;
}

export const initialWizard: CloneWizardFields = {
  step: 0,
  sourceProfileId: null,
  sourceDatabase: null,
  sourceInfo: null,
  destinationProfileId: null,
  destinationDatabase: "",
  destinationProposed: false,
  destinationDraft: null,
  destinationInfo: null,
  backupDestination: false,
  report: null,
  reportMode: null,
  operationId: null,
};

export const useCloneWizardStore = create<CloneWizardState>()((set) => ({
  ...initialWizard,
  sourceRevision: 0,
  destinationRevision: 0,
  setStep: (step) => set({ step }),
  // A name proposed from another source, and the inspection and backup choice made for it, belong
  // to that source: the Destination step proposes again from the new one. A name of the user's
  // own stays.
  setSource: (sourceProfileId, sourceDatabase) =>
    set((s) => {
      const next: Partial<CloneWizardFields> = { sourceProfileId, sourceDatabase, sourceInfo: null, report: null, reportMode: null };
      const changed = sourceProfileId !== s.sourceProfileId || sourceDatabase !== s.sourceDatabase;
      if (changed && s.destinationProposed) {
        Object.assign(next, { destinationDatabase: "", destinationProposed: false, destinationInfo: null, backupDestination: false });
      }
      return next;
    }),
  setSourceInfo: (sourceInfo, revision) =>
    set((s) => (revision === undefined || revision === s.sourceRevision ? { sourceInfo } : s)),
  // A draft was typed over the name it replaces: another name drops it.
  setDestination: (destinationProfileId, destinationDatabase, proposed = false) =>
    set((s) => ({
      destinationProfileId,
      destinationDatabase,
      destinationProposed: proposed,
      destinationDraft: destinationDatabase === s.destinationDatabase ? s.destinationDraft : null,
      destinationInfo: null,
      report: null,
      reportMode: null,
    })),
  setDestinationDraft: (destinationDraft) => set({ destinationDraft }),
  setDestinationInfo: (destinationInfo, revision) =>
    set((s) => (revision === undefined || revision === s.destinationRevision ? { destinationInfo } : s)),
  setBackup: (backupDestination) => set({ backupDestination, report: null }),
  setReport: (report) => set(report ? { report, reportMode: report.destinationMode } : { report }),
  setOperation: (operationId) => set({ operationId }),
  prefill: (request) =>
    set({
      ...initialWizard,
      sourceProfileId: request.sourceProfileId,
      sourceDatabase: request.sourceDatabase,
      destinationProfileId: request.destinationProfileId,
      destinationDatabase: request.destinationDatabase,
      backupDestination: request.backupDestination,
    }),
  reset: () => set({ ...initialWizard }),
  // The inspection (and the report made with it) of a side whose profile changed shows a server
  // as it no longer is: it is dropped, and the wizard goes back to that side's step, which
  // inspects anew. A deleted profile is no longer chosen. A started clone keeps what it has.
  profileChanged: (id, removed) =>
    set((s) => {
      const source = s.sourceProfileId === id;
      const destination = s.destinationProfileId === id;
      if (s.operationId || (!source && !destination)) return s;
      const next: Partial<CloneWizardState> = { report: null, reportMode: null };
      if (source) {
        Object.assign(next, { sourceInfo: null, sourceRevision: s.sourceRevision + 1 });
        if (removed) Object.assign(next, { sourceProfileId: null, sourceDatabase: null });
      }
      if (destination) {
        Object.assign(next, { destinationInfo: null, destinationRevision: s.destinationRevision + 1 });
        if (removed) next.destinationProfileId = null;
      }
      const back: WizardStep = source ? 0 : 1;
      if (s.step > back) next.step = back;
      return next;
    }),
}));

// A saved edit gives a profile a new updatedAt; a reload that only brings a test's result does not.
useProfileStore.subscribe((state, previous) => {
  if (state.profiles === previous.profiles) return;
  const now = new Map(state.profiles.map((p) => [p.id, p.updatedAt]));
  const { sourceProfileId, destinationProfileId, profileChanged } = useCloneWizardStore.getState();
  for (const before of previous.profiles) {
    if (before.id !== sourceProfileId && before.id !== destinationProfileId) continue;
    const after = now.get(before.id);
    if (after !== before.updatedAt) profileChanged(before.id, after === undefined);
  }
});
