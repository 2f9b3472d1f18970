import { toast } from "sonner";
import { api } from "../../lib/api";
import type { AppError } from "../../lib/types";
import { useCloneWizardStore } from "../../stores/cloneWizard";
import { useNavigationStore } from "../../stores/navigation";

// Loads a finished, unsuccessful clone's request into the wizard, which validates it again.
export async function retryClone(id: string): Promise<void> {
  try {
    const request = await api.retryRequest(id);
    useCloneWizardStore.getState().prefill(request);
    useNavigationStore.getState().openHistoryDetail(null);
    useNavigationStore.getState().navigate("clone");
    toast.info("Loaded the previous clone settings", {
      description: "Review the source and destination; validation runs again before anything happens.",
    });
  } catch (failure) {
    toast.error((failure as AppError).message);
  }
}
