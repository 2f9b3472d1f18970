import { useEffect, useState, type ComponentType } from "react";
import { Loader2Icon } from "lucide-react";
import { ErrorAlert } from "../components/ErrorAlert";
import { Toaster } from "../components/Toaster";
import { TooltipProvider } from "../components/ui/tooltip";
import { normalizeError } from "../lib/api";
import { useResolvedTheme } from "../lib/theme";
import type { AppError, Page } from "../lib/types";
import { CloneWizardPage } from "../pages/CloneWizardPage";
import { ConnectionsPage } from "../pages/ConnectionsPage";
import { DashboardPage } from "../pages/DashboardPage";
import { HistoryPage } from "../pages/HistoryPage";
import { SettingsPage } from "../pages/SettingsPage";
import { useNavigationStore } from "../stores/navigation";
import { useProfileStore } from "../stores/profiles";
import { useSettingsStore } from "../stores/settings";
import { AppLayout } from "./AppLayout";
import { bindBackendEvents } from "./backendEvents";
import { HostKeyPromptDialog } from "./HostKeyPromptDialog";
import { QuitConfirmDialog } from "./QuitConfirmDialog";
import { pageRestarted, restartNotice, showRunningClone } from "./restartNotice";
import { useShortcuts } from "./shortcuts";

const pages: Record<Page, ComponentType> = {
  dashboard: DashboardPage,
  connections: ConnectionsPage,
  clone: CloneWizardPage,
  history: HistoryPage,
  settings: SettingsPage,
};

function useAppliedTheme() {
  const theme = useResolvedTheme();
  useEffect(() => {
    const root = document.documentElement;
    root.classList.toggle("dark", theme === "dark");
    root.style.colorScheme = theme;
  }, [theme]);
}

export function AppRoot() {
  const [startError, setStartError] = useState<AppError | null>(null);
  const [quitCount, setQuitCount] = useState<number | null>(null);
  const loaded = useSettingsStore((s) => s.settings !== null);
  const page = useNavigationStore((s) => s.page);
  useAppliedTheme();
  useShortcuts();

  useEffect(() => {
    let active = true;
    const fail = (failure: unknown) => {
      if (active) setStartError((current) => current ?? normalizeError(failure));
    };
    useSettingsStore.getState().load().catch(fail);
    useProfileStore.getState().load().catch(fail);
    return () => {
      active = false;
    };
  }, []);

  useEffect(() => {
    // After a restart of the view the page goes back to the clone that runs.
    const restarted = pageRestarted();
    if (restarted) restartNotice();
    return bindBackendEvents(setQuitCount, restarted ? showRunningClone : undefined);
  }, []);

  const Current = pages[page];
  let content;
  if (startError) {
    content = (
      <div className="mx-auto flex h-full max-w-xl flex-col justify-center p-8">
        <ErrorAlert error={startError} title="Tarnwell could not start" />
      </div>
    );
  } else if (loaded) {
    content = (
      <AppLayout page={page}>
        <Current />
      </AppLayout>
    );
  } else {
    content = (
      <div className="flex h-full items-center justify-center gap-2 text-muted-foreground">
        <Loader2Icon className="size-4 animate-spin" />
        Loading…
      </div>
    );
  }

  return (
    <TooltipProvider delayDuration={400}>
      <div data-testid="app-root" className="h-full">
        {content}
      </div>
      <HostKeyPromptDialog />
      <QuitConfirmDialog count={quitCount} onCount={setQuitCount} />
      <Toaster />
    </TooltipProvider>
  );
}
