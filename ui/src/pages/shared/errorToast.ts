import { toast } from "sonner";
import { copyToClipboard } from "../../components/clipboard";
import { errorReportText } from "../../components/ErrorAlert";
import type { AppError, ConnectionProfile } from "../../lib/types";

// A failed action: its title, the message, 10 s, and the full report behind "Copy".
export function actionErrorToast(title: string, error: AppError) {
  toast.error(title, {
    description: error.message,
    duration: 10_000,
    action: { label: "Copy", onClick: () => void copyToClipboard(errorReportText(error), "Error details copied") },
  });
}

// A secret the store could not give stops a step before anything connects: its title names the
// store, not the connection or the list.
export function failureTitle(error: AppError, title: string, subject?: string): string {
  if (error.code !== "credential_store") return title;
  return subject ? `${subject}: credential store error` : "Credential store error";
}

// A step with a saved secret reads it first, and the keyring may wait on its unlock prompt then.
export function readsKeyring(profile: ConnectionProfile | undefined): boolean {
  return !!profile && (profile.hasMysqlPassword || profile.hasSshPassword || profile.hasSshPassphrase);
}
