import { create } from "zustand";
import type { AppError, PresentedHostKey } from "../lib/types";

export interface PendingQuestion {
  info: PresentedHostKey;
  respond: (trusted: boolean) => void;
}

export interface MismatchNotice {
  info: PresentedHostKey | null;
  message: string;
}

interface HostKeyPromptState {
  pending: PendingQuestion | null;
  mismatch: MismatchNotice | null;
  ask: (info: PresentedHostKey) => Promise<boolean>;
  answer: (trusted: boolean) => void;
  showMismatch: (error: AppError) => void;
  closeMismatch: () => void;
}

export function isHostKeyInfo(value: unknown): value is PresentedHostKey {
  return (
    typeof value === "object" && value !== null && "fingerprint" in value && "host" in value && "port" in value
  );
}

export const useHostKeyPromptStore = create<HostKeyPromptState>()((set, get) => ({
  pending: null,
  mismatch: null,
  ask: (info) => {
    // One question at a time: the earlier one is declined.
    get().pending?.respond(false);
    return new Promise<boolean>((resolve) => set({ pending: { info, respond: resolve } }));
  },
  answer: (trusted) => {
    const pending = get().pending;
    set({ pending: null });
    pending?.respond(trusted);
  },
  showMismatch: (error) =>
    set({ mismatch: { info: isHostKeyInfo(error.data) ? error.data : null, message: error.message } }),
  closeMismatch: () => set({ mismatch: null }),
}));
