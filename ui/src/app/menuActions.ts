import { toast } from "sonner";
import { copyToClipboard } from "../components/clipboard";
import { api } from "../lib/api";
import type { AppError } from "../lib/types";
import { useCloneWizardStore } from "../stores/cloneWizard";
import { useNavigationStore } from "../stores/navigation";

const navigation: Record<string, "dashboard" | "connections" | "clone" | "history" | "settings"> = {
  settings: "settings",
  nav_dashboard: "dashboard",
  nav_connections: "connections",
  nav_clone: "clone",
  nav_history: "history",
};

const showError = (error: AppError) => toast.error(error.message);

export function runMenuAction(id: string): void {
  const nav = useNavigationStore.getState();
  if (id in navigation) {
    nav.navigate(navigation[id]);
    return;
  }
  switch (id) {
    case "new_connection":
      nav.requestNewConnection();
      return;
    case "new_clone": {
      const wizard = useCloneWizardStore.getState();
      // A clone the wizard already shows stays in view.
      if (!wizard.operationId) wizard.reset();
      nav.navigate("clone");
      return;
    }
    case "copy_diagnostics":
      api.getDiagnostics().then((report) => copyToClipboard(report, "Diagnostic report copied"), showError);
      return;
    case "open_data_dir":
      api.openFolder("data").catch(showError);
      return;
  }
}
