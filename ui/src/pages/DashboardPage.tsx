import { useEffect, useState } from "react";
import {
  CircleCheckIcon,
  CircleXIcon,
  CopyIcon,
  DatabaseIcon,
  HistoryIcon,
  KeyIcon,
  OctagonXIcon,
  PlusIcon,
  RefreshCwIcon,
  ServerIcon,
  TerminalIcon,
} from "lucide-react";
import { runMenuAction } from "../app/menuActions";
import { ActiveOperationCard } from "../components/ActiveOperationCard";
import { EnvironmentBadge, StatusBadge } from "../components/badges";
import { Card, CardContent, CardHeader, CardTitle } from "../components/Card";
import { EmptyState } from "../components/EmptyState";
import { PageHeader } from "../components/PageHeader";
import { Button } from "../components/ui/button";
import { api } from "../lib/api";
import { formatBytes, formatDuration, formatRelativeTime } from "../lib/format";
import { exportSizeTitle } from "../lib/labels";
import type { CloneOperation, ToolStatus } from "../lib/types";
import { cn } from "../lib/utils";
import { useCloneWizardStore } from "../stores/cloneWizard";
import { useLiveOperationStore, useRunningOperations } from "../stores/liveOperations";
import { useNavigationStore } from "../stores/navigation";
import { useProfileStore } from "../stores/profiles";
import { useSettingsStore } from "../stores/settings";
import { dashboardFigures, profileCounts, runningHeading } from "./dashboard/figures";
import { Spinner } from "./shared/Field";

export function DashboardPage() {
  const profiles = useProfileStore((s) => s.profiles);
  const tools = useSettingsStore((s) => s.tools);
  const toolsLoading = useSettingsStore((s) => s.toolsLoading);
  const appInfo = useSettingsStore((s) => s.appInfo);
  const finishedCounter = useLiveOperationStore((s) => s.finishedCounter);
  const running = useRunningOperations();
  const runningLoaded = useLiveOperationStore((s) => s.runningLoaded);
  const [recent, setRecent] = useState<CloneOperation[] | null>(null);

  useEffect(() => {
    let current = true;
    api.listHistory({ limit: 500 }).then(
      (list) => current && setRecent(list),
      () => current && setRecent([]),
    );
    return () => {
      current = false;
    };
  }, [finishedCounter]);

  const figures = dashboardFigures(recent ?? []);
  const nav = useNavigationStore.getState();
  const openDetail = (id: string) => useNavigationStore.getState().openHistoryDetail(id);

  return (
    <div className="grid gap-6">
      <PageHeader title="Dashboard" description="Overview of your connections, tools and clone activity." />

      <section className="surface grid gap-5 p-6">
        <div className="flex flex-wrap items-center gap-4">
          <img src="/app-icon.png" alt="" className="size-12" />
          <div className="grid flex-1 gap-1">
            <h2 className="text-xl font-bold" data-testid="welcome-heading">
              {running.length > 0 ? (
                <>
                  <span className="text-gradient-primary">{running.length}</span> {runningHeading(running.length)}
                </>
              ) : (
                "Clone with confidence"
              )}
            </h2>
            <p className="text-sm text-muted-foreground">
              {profiles.length === 0
                ? "Add a connection to get started. Remote databases are never overwritten."
                : "Remote destinations must be empty and are never wiped. Local copies are replaced only after you confirm."}
            </p>
          </div>
          <div className="flex gap-2">
            <Button variant="outline" onClick={() => runMenuAction("new_connection")}>
              <PlusIcon /> Connection
            </Button>
            <Button onClick={() => runMenuAction("new_clone")}>
              <CopyIcon /> New clone
            </Button>
          </div>
        </div>
        <dl className="grid grid-cols-2 gap-4 md:grid-cols-4" data-testid="dashboard-figures">
          <Figure label="Clones completed" value={recent && figures.completed} />
          <Figure label="Success rate" value={recent && figures.successRate} />
          <Figure label={figures.dataClonedLabel} value={recent && figures.dataCloned} />
          <Figure label="Last clone" value={recent && figures.lastClone} />
        </dl>
      </section>

      <div className="grid gap-4 lg:grid-cols-3">
        <Card>
          <CardHeader className="flex flex-row items-center justify-between">
            <CardTitle className="flex items-center gap-2">
              <TerminalIcon className="size-4" /> MySQL client tools
            </CardTitle>
            <Button
              variant="ghost"
              size="icon-sm"
              aria-label="Detect tools again"
              disabled={toolsLoading}
              onClick={() => void useSettingsStore.getState().refreshTools().catch(() => undefined)}
            >
              <RefreshCwIcon className={cn(toolsLoading && "animate-spin")} />
            </Button>
          </CardHeader>
          <CardContent className="grid gap-3">
            {tools ? (
              <>
                <ToolStatusRow tool={tools.mysqldump} />
                <ToolStatusRow tool={tools.mysql} />
                {!tools.mysqldump.found && (
                  <p className="text-xs text-muted-foreground">mysqldump is required for cloning. {tools.installHint}</p>
                )}
              </>
            ) : (
              <p className="flex items-center gap-2 text-sm text-muted-foreground">
                <Spinner /> Detecting…
              </p>
            )}
          </CardContent>
        </Card>

        <Card>
          <CardHeader>
            <CardTitle className="flex items-center gap-2">
              <ServerIcon className="size-4" /> Connections
            </CardTitle>
          </CardHeader>
          <CardContent className="grid gap-3">
            <span className="text-3xl font-bold">{profiles.length}</span>
            {profiles.length === 0 ? (
              <p className="text-sm text-muted-foreground">No profiles yet</p>
            ) : (
              <ul className="flex flex-wrap gap-3">
                {profileCounts(profiles).map(({ environment, count }) => (
                  <li key={environment} className="flex items-center gap-1.5 text-sm">
                    <EnvironmentBadge environment={environment} /> {count}
                  </li>
                ))}
              </ul>
            )}
            <div>
              <Button variant="link" className="px-0" onClick={() => nav.navigate("connections")}>
                Manage connections
              </Button>
            </div>
          </CardContent>
        </Card>

        <Card>
          <CardHeader>
            <CardTitle className="flex items-center gap-2">
              <KeyIcon className="size-4" /> Credential storage
            </CardTitle>
          </CardHeader>
          <CardContent className="grid gap-2 text-sm">
            {!appInfo ? (
              <Spinner />
            ) : (
              <>
                {appInfo.credentialStoreAvailable ? (
                  <p className="flex gap-2">
                    <CircleCheckIcon className="size-4 shrink-0 text-success" />
                    <span>
                      <span className="font-medium">{appInfo.credentialBackend}</span>
                      <br />
                      Passwords are stored in the OS credential manager, never in plaintext.
                    </span>
                  </p>
                ) : (
                  <p className="flex gap-2">
                    <CircleXIcon className="size-4 shrink-0 text-destructive" />
                    The OS credential store is unavailable. Saving passwords is disabled until it is available (there is no
                    plaintext fallback).
                  </p>
                )}
                <p className="text-xs text-muted-foreground">Version {appInfo.version}</p>
              </>
            )}
          </CardContent>
        </Card>
      </div>

      <section className="grid gap-3">
        <h2 className="text-base font-semibold">Active clones</h2>
        {running.length === 0 && !runningLoaded ? (
          <p className="flex items-center gap-2 text-sm text-muted-foreground">
            <Spinner /> Loading…
          </p>
        ) : running.length === 0 ? (
          <p className="text-sm text-muted-foreground">No clones are running.</p>
        ) : (
          <div className="grid gap-3 md:grid-cols-2">
            {running.map((entry) => (
              <ActiveOperationCard
                key={entry.operationId}
                operation={entry}
                onOpen={() =>
                  entry.operationId === useCloneWizardStore.getState().operationId
                    ? useNavigationStore.getState().navigate("clone")
                    : openDetail(entry.operationId)
                }
              />
            ))}
          </div>
        )}
      </section>

      <section className="grid gap-3">
        <div className="flex items-center justify-between">
          <h2 className="text-base font-semibold">Recent clones</h2>
          <Button variant="ghost" size="sm" onClick={() => nav.navigate("history")}>
            <HistoryIcon /> View all
          </Button>
        </div>
        {recent === null ? (
          <div className="flex justify-center p-6">
            <Spinner />
          </div>
        ) : recent.length === 0 ? (
          <EmptyState
            icon={DatabaseIcon}
            title="No clones yet"
            description="Clone a database from one connection to another. The source is only ever read."
            action={
              <Button onClick={() => runMenuAction("new_clone")}>
                <CopyIcon /> Start a clone
              </Button>
            }
          />
        ) : (
          <ul className="surface divide-y">
            {recent.slice(0, 8).map((op) => (
              <li key={op.id}>
                <button
                  type="button"
                  onClick={() => openDetail(op.id)}
                  className="flex w-full flex-wrap items-center gap-3 px-4 py-2.5 text-left text-sm hover:bg-accent/50"
                >
                  <StatusBadge status={op.status} />
                  <span
                    className="min-w-0 flex-1 truncate"
                    title={`${op.sourceDatabase} (${op.sourceProfileName}) → ${op.destinationDatabase} (${op.destinationProfileName})`}
                  >
                    <span className="font-medium">{op.sourceDatabase}</span> ({op.sourceProfileName}) →{" "}
                    <span className="font-medium">{op.destinationDatabase}</span> ({op.destinationProfileName})
                  </span>
                  <span className="text-muted-foreground" title={exportSizeTitle(op)}>
                    {formatBytes(op.exportSizeBytes)}
                  </span>
                  <span className="text-muted-foreground">{formatDuration(op.durationMs)}</span>
                  <span className="text-muted-foreground">{formatRelativeTime(op.startedAt)}</span>
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}

// Without a value (the history is not read yet) a spinner holds the place.
function Figure({ label, value }: { label: string; value: string | null }) {
  return (
    <div className="grid gap-1">
      <dt className="text-xs text-muted-foreground">{label}</dt>
      <dd className="text-lg font-semibold" aria-busy={value === null || undefined}>
        {value ?? <Spinner className="my-1.5" />}
      </dd>
    </div>
  );
}

function ToolStatusRow({ tool }: { tool: ToolStatus }) {
  const line = tool.found ? tool.path : tool.error;
  return (
    <div className="flex gap-2">
      {tool.found ? (
        <CircleCheckIcon aria-label="Found" className="mt-0.5 size-4 shrink-0 text-success" />
      ) : (
        <OctagonXIcon aria-label="Missing" className="mt-0.5 size-4 shrink-0 text-destructive" />
      )}
      <div className="min-w-0">
        <div>
          <span className="font-medium">{tool.name}</span>{" "}
          {tool.version && <span className="text-xs text-muted-foreground">{tool.version}</span>}
        </div>
        <div className="truncate font-mono text-xs text-muted-foreground" title={line ?? undefined}>
          {line}
        </div>
      </div>
    </div>
  );
}
