import { useEffect, useState } from "react";
import { BreakableName } from "../components/BreakableName";
import {
  CopyIcon,
  DatabaseIcon,
  EllipsisIcon,
  PencilIcon,
  PlugIcon,
  PlusIcon,
  SearchIcon,
  ServerIcon,
  ShieldIcon,
  Trash2Icon,
  UserCheckIcon,
} from "lucide-react";
import { toast } from "sonner";
import { formatShortcut } from "../app/shortcuts";
import { EnvironmentBadge } from "../components/badges";
import { EmptyState } from "../components/EmptyState";
import { PageHeader } from "../components/PageHeader";
import { RelativeTime } from "../components/RelativeTime";
import { TestResultIcon } from "../components/TestResultIcon";
import { Button } from "../components/ui/button";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "../components/ui/dropdown-menu";
import { Input } from "../components/ui/input";
import { Table, TableBody, TableCell, TableHead, TableHeader, TableRow } from "../components/ui/table";
import { Tooltip, TooltipContent, TooltipTrigger } from "../components/ui/tooltip";
import { api } from "../lib/api";
import { serverLabel, serverShortLabel } from "../lib/format";
import { withHostKeyTrust } from "../lib/hostKeyTrust";
import { connectionTypeLabels, labelOf } from "../lib/labels";
import type { AppError, ConnectionProfile } from "../lib/types";
import { useLiveOperationStore } from "../stores/liveOperations";
import { useNavigationStore } from "../stores/navigation";
import { useProfileStore } from "../stores/profiles";
import { DatabaseBrowserDialog } from "./connections/DatabaseBrowserDialog";
import { endpointText, matchesSearch, savedProfileAsInput } from "./connections/endpoint";
import { LocalityCheckDialog } from "./connections/LocalityCheckDialog";
import { ProfileEditorDialog } from "./connections/ProfileEditorDialog";
import { ConfirmDialog } from "./shared/ConfirmDialog";
import { actionErrorToast, failureTitle, readsKeyring } from "./shared/errorToast";
import { Spinner } from "./shared/Field";

// Outlives the page: a request is acted on once, however often the page is shown.
let handledConnectionRequest = 0;

export function ConnectionsPage() {
  const profiles = useProfileStore((s) => s.profiles);
  const loaded = useProfileStore((s) => s.loaded);
  const newConnectionRequest = useNavigationStore((s) => s.newConnectionRequest);
  const [search, setSearch] = useState("");
  const [editing, setEditing] = useState<ConnectionProfile | null>(null);
  const [editorOpen, setEditorOpen] = useState(false);
  const [browsing, setBrowsing] = useState<ConnectionProfile | null>(null);
  const [verifying, setVerifying] = useState<ConnectionProfile | null>(null);
  const [deleting, setDeleting] = useState<ConnectionProfile | null>(null);
  const [busy, setBusy] = useState<Record<string, string>>({});
  const finishedClones = useLiveOperationStore((s) => s.finishedCounter);

  // Listing databases and running clones test profiles too: the rows show the latest test the
  // back end recorded, read whenever the page is shown and after each clone.
  useEffect(() => {
    void useProfileStore.getState().load().catch(() => undefined);
  }, [finishedClones]);

  const openEditor = (profile: ConnectionProfile | null) => {
    setEditing(profile);
    setEditorOpen(true);
  };

  useEffect(() => {
    if (newConnectionRequest > handledConnectionRequest) {
      handledConnectionRequest = newConnectionRequest;
      openEditor(null);
    }
  }, [newConnectionRequest]);

  const runBusy = async (id: string, text: string, action: () => Promise<void>) => {
    setBusy((b) => ({ ...b, [id]: text }));
    try {
      await action();
    } finally {
      setBusy((b) => {
        const next = { ...b };
        delete next[id];
        return next;
      });
    }
  };

  const testMysql = (p: ConnectionProfile) =>
    runBusy(p.id, readsKeyring(p) ? "Reading the keyring, then testing MySQL…" : "Testing MySQL…", async () => {
      try {
        const result = await withHostKeyTrust(() =>
          api.testMysqlConnection({ profileId: p.id, profile: savedProfileAsInput(p) }),
        );
        toast.success(`${p.name}: connected`, { description: `${result.message} (${result.durationMs} ms)` });
      } catch (failure) {
        actionErrorToast(failureTitle(failure as AppError, `${p.name}: connection failed`, p.name), failure as AppError);
      }
      await useProfileStore.getState().load().catch(() => undefined);
    });

  const testSsh = (p: ConnectionProfile) =>
    runBusy(p.id, readsKeyring(p) ? "Reading the keyring, then testing SSH…" : "Testing SSH…", async () => {
      try {
        const result = await withHostKeyTrust(() =>
          api.testSshConnection({ profileId: p.id, profile: savedProfileAsInput(p) }),
        );
        if (result.ok)
          toast.success(`${p.name}: SSH OK`, { description: `${result.authMethod} · ${result.forwardMessage}` });
        else toast.warning(`${p.name}: ${result.message}`, { description: result.forwardMessage });
      } catch (failure) {
        actionErrorToast(failureTitle(failure as AppError, `${p.name}: SSH failed`, p.name), failure as AppError);
      }
    });

  const duplicate = (p: ConnectionProfile) =>
    runBusy(p.id, "Duplicating…", async () => {
      try {
        const copy = await api.duplicateProfile(p.id);
        useProfileStore.getState().upsert(copy);
        toast.success("Connection duplicated", { description: copy.name });
      } catch (failure) {
        actionErrorToast("Could not duplicate", failure as AppError);
      }
    });

  // The list changes only once the profile is really gone.
  const confirmDelete = async (p: ConnectionProfile) => {
    try {
      await api.deleteProfile(p.id);
    } catch (failure) {
      actionErrorToast("Could not delete", failure as AppError);
      return;
    }
    useProfileStore.getState().remove(p.id);
    toast.success("Connection deleted", { description: p.name });
  };

  const shown = profiles.filter((p) => matchesSearch(p, search));
  const newButton = (
    <Button onClick={() => openEditor(null)}>
      <PlusIcon /> New connection
    </Button>
  );

  return (
    <div className="grid gap-6">
      <PageHeader
        title="Connections"
        description="Saved MySQL servers. Passwords live in your OS keychain."
        actions={
          <>
            <div className="relative">
              <SearchIcon className="pointer-events-none absolute top-1/2 left-2.5 size-4 -translate-y-1/2 text-muted-foreground" />
              <Input
                value={search}
                onChange={(e) => setSearch(e.target.value)}
                placeholder="Search connections"
                aria-label="Search connections"
                className="w-64 pl-8"
              />
            </div>
            <Tooltip>
              <TooltipTrigger asChild>{newButton}</TooltipTrigger>
              <TooltipContent>{formatShortcut("Mod+N")}</TooltipContent>
            </Tooltip>
          </>
        }
      />

      {!loaded ? (
        <div className="flex justify-center p-8">
          <Spinner />
        </div>
      ) : profiles.length === 0 ? (
        <EmptyState
          icon={ServerIcon}
          title="No connections yet"
          description="Add a local MySQL server, a remote server over TCP, or one reachable through an SSH tunnel."
          action={newButton}
        />
      ) : shown.length === 0 ? (
        <EmptyState icon={SearchIcon} title="No matches" description={`Nothing matches “${search}”.`} />
      ) : (
        <div className="surface overflow-hidden">
          {/* Fixed columns: long names and endpoints are cut in their own cells (the whole text in
              their titles), so the row and its menu stay within the window. */}
          <Table className="table-fixed">
            <TableHeader>
              <TableRow>
                <TableHead>Name</TableHead>
                <TableHead className="w-30">Environment</TableHead>
                <TableHead className="w-24">Type</TableHead>
                <TableHead>Endpoint</TableHead>
                <TableHead className="w-40">Status</TableHead>
                <TableHead className="w-12">
                  <span className="sr-only">Actions</span>
                </TableHead>
              </TableRow>
            </TableHeader>
            <TableBody>
              {shown.map((p) => (
                <TableRow key={p.id} onDoubleClick={() => openEditor(p)} data-profile-id={p.id}>
                  <TableCell>
                    <div className="truncate font-medium" title={p.name}>
                      {p.name}
                    </div>
                    {p.description && (
                      <div className="truncate text-xs text-muted-foreground" title={p.description}>
                        {p.description}
                      </div>
                    )}
                  </TableCell>
                  <TableCell>
                    <EnvironmentBadge environment={p.environment} />
                  </TableCell>
                  <TableCell>{labelOf(connectionTypeLabels, p.connectionType)}</TableCell>
                  <TableCell>
                    <div className="truncate font-mono text-xs" title={endpointText(p)}>
                      {endpointText(p)}
                    </div>
                    <div className="truncate text-xs text-muted-foreground" title={p.mysqlUsername}>
                      {p.mysqlUsername}
                    </div>
                  </TableCell>
                  <TableCell>
                    {busy[p.id] ? (
                      <span className="flex items-center gap-1.5 text-sm">
                        <Spinner /> {busy[p.id]}
                      </span>
                    ) : (
                      <>
                        <span
                          className="flex items-center gap-1.5 text-sm whitespace-nowrap"
                          title={p.lastTestOk === true && p.serverVersion ? serverLabel(p.serverVersion) : undefined}
                        >
                          <TestResultIcon ok={p.lastTestOk} />
                          {p.lastTestOk === false
                            ? "Test failed"
                            : p.lastTestOk === true && p.serverVersion
                              ? serverShortLabel(p.serverVersion)
                              : "Not tested"}
                        </span>
                        {p.lastTestedAt && (
                          <RelativeTime at={p.lastTestedAt} className="text-xs text-muted-foreground" />
                        )}
                      </>
                    )}
                  </TableCell>
                  <TableCell>
                    <DropdownMenu>
                      <DropdownMenuTrigger asChild>
                        <Button variant="ghost" size="icon-sm" aria-label={`Actions for ${p.name}`}>
                          <EllipsisIcon />
                        </Button>
                      </DropdownMenuTrigger>
                      <DropdownMenuContent align="end">
                        <DropdownMenuItem onSelect={() => openEditor(p)}>
                          <PencilIcon /> Edit
                        </DropdownMenuItem>
                        <DropdownMenuItem onSelect={() => void testMysql(p)}>
                          <PlugIcon /> Test MySQL connection
                        </DropdownMenuItem>
                        {p.connectionType === "ssh_tunnel" && (
                          <DropdownMenuItem onSelect={() => void testSsh(p)}>
                            <ShieldIcon /> Test SSH connection
                          </DropdownMenuItem>
                        )}
                        <DropdownMenuItem onSelect={() => setBrowsing(p)}>
                          <DatabaseIcon /> Browse databases
                        </DropdownMenuItem>
                        <DropdownMenuItem onSelect={() => setVerifying(p)}>
                          <UserCheckIcon /> Verify local identity
                        </DropdownMenuItem>
                        <DropdownMenuSeparator />
                        <DropdownMenuItem onSelect={() => void duplicate(p)}>
                          <CopyIcon /> Duplicate
                        </DropdownMenuItem>
                        <DropdownMenuItem variant="destructive" onSelect={() => setDeleting(p)}>
                          <Trash2Icon /> Delete
                        </DropdownMenuItem>
                      </DropdownMenuContent>
                    </DropdownMenu>
                  </TableCell>
                </TableRow>
              ))}
            </TableBody>
          </Table>
        </div>
      )}

      <ProfileEditorDialog open={editorOpen} onOpenChange={setEditorOpen} profile={editing} />
      <DatabaseBrowserDialog profile={browsing} onClose={() => setBrowsing(null)} />
      <LocalityCheckDialog profile={verifying} onClose={() => setVerifying(null)} />

      <ConfirmDialog
        open={deleting !== null}
        onClose={() => setDeleting(null)}
        title={
          <>
            Delete “<BreakableName text={deleting?.name ?? ""} />”?
          </>
        }
        description="The profile and its saved passwords are removed from this computer. No database is touched. Clone history entries that reference it are kept."
        confirmLabel="Delete connection"
        destructive
        onConfirm={() => {
          if (deleting) void confirmDelete(deleting);
        }}
      />
    </div>
  );
}
