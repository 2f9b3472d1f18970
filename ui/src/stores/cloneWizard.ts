import { create } from "zustand";
import type { ClonePlan, CloneRequest, DestinationInspection, DestinationMode, SourceInspection } from "../lib/types";

export type WizardStep = 0 | 1 | 2 | 3 | 4;

interface CloneWizardFields {
  step: WizardStep;
  sourceProfileId: string | null;
  sourceDatabase: string | null;
  sourceInfo: SourceInspection | null;
  destinationProfileId: string | null;
  destinationDatabase: string;
  destinationInfo: DestinationInspection | null;
  backupDestination: boolean;
  report: ClonePlan | null;
  // The destination mode of the last report: a dropped report still tells that a backup applies.
  reportMode: DestinationMode | null;
  operationId: string | null;
}

interface CloneWizardState extends CloneWizardFields {
  setStep: (step: WizardStep) => void;
  setSource: (profileId: string | null, database: string | null) => void;
  setSourceInfo: (info: SourceInspection | null) => void;
  setDestination: (profileId: string | null, database: string) => void;
  setDestinationInfo: (info: DestinationInspection | null) => void;
  setBackup: (flag: boolean) => void;
  setReport: (plan: ClonePlan | null) => void;
  setOperation: (id: string | null) => void;
  prefill: (request: CloneRequest) => void;
  reset: () => void;
}

export const initialWizard: CloneWizardFields = {
  step: 0,
  sourceProfileId: null,
  sourceDatabase: null,
  sourceInfo: null,
  destinationProfileId: null,
  destinationDatabase: "",
  destinationInfo: null,
  backupDestination: false,
  report: null,
  reportMode: null,
  operationId: null,
};

export const useCloneWizardStore = create<CloneWizardState>()((set) => ({
  ...initialWizard,
  setStep: (step) => set({ step }),
  setSource: (sourceProfileId, sourceDatabase) => set({ sourceProfileId, sourceDatabase, sourceInfo: null, report: null, reportMode: null }),
  setSourceInfo: (sourceInfo) => set({ sourceInfo }),
  setDestination: (destinationProfileId, destinationDatabase) =>
    set({ destinationProfileId, destinationDatabase, destinationInfo: null, report: null, reportMode: null }),
  setDestinationInfo: (destinationInfo) => set({ destinationInfo }),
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
}));
