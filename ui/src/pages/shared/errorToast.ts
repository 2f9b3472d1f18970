import { toast } from "sonner";
import { copyToClipboard } from "../../components/clipboard";
import { errorReportText } from "../../components/ErrorAlert";
import type { AppError } from "../../lib/types";

// A failed action: its title, the message, 10 s, and the full report behind "Copy".
export function actionErrorToast(title: string, error: AppError) {
  toast.error(title, {
    description: error.message,
    duration: 10_000,
    action: { label: "Copy", onClick: () => void copyToClipboard(errorReportText(error), "Error details copied") },
  });
}
