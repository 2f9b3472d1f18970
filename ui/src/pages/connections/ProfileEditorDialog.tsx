import { useEffect, useRef, useState, type ComponentProps, type FormEvent } from "react";
import { CircleCheckIcon, PlugIcon, ShieldIcon } from "lucide-react";
import { toast } from "sonner";
import { DetailList, DetailRow } from "../../components/DetailList";
import { ErrorAlert } from "../../components/ErrorAlert";
import { Button } from "../../components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../../components/ui/dialog";
import { Input, Textarea } from "../../components/ui/input";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "../../components/ui/select";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "../../components/ui/tabs";
import { api } from "../../lib/api";
import { withHostKeyTrust } from "../../lib/hostKeyTrust";
import { connectionTypeLabels, environmentLabels, tlsModeLabels } from "../../lib/labels";
import { homeDir, joinPath } from "../../lib/shell";
import type { AppError, ConnectionProfile, ConnectionType, MysqlTestResult, SshAuthMethod, SshTestResult } from "../../lib/types";
import { cn } from "../../lib/utils";
import { useProfileStore } from "../../stores/profiles";
import { Field, Spinner } from "../shared/Field";
import { PathField } from "../shared/PathField";
import { ConfirmDialog } from "../shared/ConfirmDialog";
import { failureTitle } from "../shared/errorToast";
import { SecretField } from "../shared/SecretField";
import {
  changeConnectionType,
  formFromProfile,
  profileFormToInput,
  tabOfErrors,
  validateProfileForm,
  type EditorTab,
  type ProfileForm,
  type ProfileFormErrors,
} from "./profileForm";

type TestOutcome =
  | { kind: "mysql"; result: MysqlTestResult }
  | { kind: "ssh"; result: SshTestResult }
  | { kind: "error"; test: "mysql" | "ssh"; title: string; error: AppError };

// What a test's answer depends on: once one of these is edited the answer is no longer about the
// form, so it goes. Name, description and environment concern neither test.
const SSH_TEST_FIELDS: ReadonlyArray<keyof ProfileForm> = [
  "connectionType",
  "connectTimeoutSecs",
  "sshHost",
  "sshPort",
  "sshUsername",
  "sshAuthMethod",
  "sshPrivateKeyPath",
  "sshPassword",
  "sshPassphrase",
];
const UNTESTED_FIELDS: ReadonlyArray<keyof ProfileForm> = ["name", "description", "environment"];

function outcomeConcerns(outcome: TestOutcome, key: keyof ProfileForm): boolean {
  const test = outcome.kind === "error" ? outcome.test : outcome.kind;
  return test === "ssh" ? SSH_TEST_FIELDS.includes(key) : !UNTESTED_FIELDS.includes(key);
}

type TextKey = { [K in keyof ProfileForm]: ProfileForm[K] extends string ? K : never }[keyof ProfileForm];
type InputProps = ComponentProps<typeof Input>;
const numeric: InputProps = { inputMode: "numeric" };
const userName: InputProps = { spellCheck: false, autoComplete: "off" };

const sshAuthLabels: Record<SshAuthMethod, string> = {
  agent: "SSH agent (recommended)",
  private_key: "Private key file",
  password: "Password",
};

// A select over one of the label tables, in the table's order.
function LabelSelect<T extends string>({
  id,
  value,
  labels,
  onChange,
}: {
  id: string;
  value: T;
  labels: Record<T, string>;
  onChange: (value: T) => void;
}) {
  return (
    <Select value={value} onValueChange={(v) => onChange(v as T)}>
      <SelectTrigger id={id}>
        <SelectValue />
      </SelectTrigger>
      <SelectContent>
        {(Object.entries(labels) as Array<[T, string]>).map(([key, label]) => (
          <SelectItem key={key} value={key}>
            {label}
          </SelectItem>
        ))}
      </SelectContent>
    </Select>
  );
}

const typeHints: Record<ConnectionType, string> = {
  local: "A MySQL server on this machine. Only verified local servers can be wiped and replaced.",
  ssh_tunnel: "Reach MySQL through an SSH server. Always treated as remote.",
  direct_tcp: "Connect directly over TCP. Always treated as remote.",
};

async function sshKeyFolder(): Promise<string | null> {
  try {
    return await joinPath(await homeDir(), ".ssh");
  } catch {
    return null;
  }
}

interface ProfileEditorDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  profile: ConnectionProfile | null;
}

export function ProfileEditorDialog({ open, onOpenChange, profile }: ProfileEditorDialogProps) {
  const [form, setForm] = useState<ProfileForm>(() => formFromProfile(profile));
  const [errors, setErrors] = useState<ProfileFormErrors>({});
  const [tab, setTab] = useState<EditorTab>("general");
  const [saving, setSaving] = useState(false);
  const [testing, setTesting] = useState<"mysql" | "ssh" | null>(null);
  const [outcome, setOutcome] = useState<TestOutcome | null>(null);
  const [saveError, setSaveError] = useState<AppError | null>(null);
  const [title, setTitle] = useState(profile ? `Edit ${profile.name}` : "New connection");
  // A test answer that comes back after the dialog closed or reopened is dropped.
  const session = useRef(0);
  // The form as it was opened: closing asks before it drops anything typed since.
  const opened = useRef<ProfileForm>(form);
  const [discardOpen, setDiscardOpen] = useState(false);

  useEffect(() => {
    if (!open) return;
    session.current += 1;
    opened.current = formFromProfile(profile);
    setForm(opened.current);
    setDiscardOpen(false);
    setErrors({});
    setOutcome(null);
    setSaveError(null);
    setTesting(null);
    setTab("general");
    setTitle(profile ? `Edit ${profile.name}` : "New connection");
  }, [open, profile]);

  // Compared only when the user asks to close, never while typing.
  const requestClose = () => {
    if (saving) return;
    if (JSON.stringify(form) !== JSON.stringify(opened.current)) setDiscardOpen(true);
    else onOpenChange(false);
  };

  const set = <K extends keyof ProfileForm>(key: K, value: ProfileForm[K]) => {
    setForm((f) => ({ ...f, [key]: value }));
    setOutcome((o) => (o && outcomeConcerns(o, key) ? null : o));
    setErrors((e) => {
      if (!e[key]) return e;
      const next = { ...e };
      delete next[key];
      return next;
    });
  };

  const check = (): boolean => {
    const found = validateProfileForm(form);
    setErrors(found);
    if (Object.keys(found).length === 0) return true;
    setTab(tabOfErrors(found));
    return false;
  };

  const save = async () => {
    if (saving || !check()) return;
    setSaving(true);
    setSaveError(null);
    try {
      const saved = await api.saveProfile(profile?.id ?? null, profileFormToInput(form));
      useProfileStore.getState().upsert(saved);
      toast.success(profile ? "Connection updated" : "Connection created", { description: saved.name });
      onOpenChange(false);
    } catch (failure) {
      setSaveError(failure as AppError);
    } finally {
      setSaving(false);
    }
  };

  const test = async (kind: "mysql" | "ssh") => {
    if (!check()) return;
    const ticket = session.current;
    setTesting(kind);
    setOutcome(null);
    const input = { profileId: profile?.id ?? null, profile: profileFormToInput(form) };
    try {
      if (kind === "mysql") {
        const result = await withHostKeyTrust(() => api.testMysqlConnection(input));
        if (ticket === session.current) setOutcome({ kind: "mysql", result });
      } else {
        const result = await withHostKeyTrust(() => api.testSshConnection(input));
        if (ticket === session.current) setOutcome({ kind: "ssh", result });
      }
    } catch (failure) {
      if (ticket === session.current)
        setOutcome({
          kind: "error",
          test: kind,
          title: failureTitle(failure as AppError, kind === "mysql" ? "MySQL connection failed" : "SSH connection failed"),
          error: failure as AppError,
        });
    } finally {
      if (ticket === session.current) setTesting(null);
    }
    // The back end recorded the result on the saved profile: its row shows it.
    if (kind === "mysql" && input.profileId) await useProfileStore.getState().load().catch(() => undefined);
  };

  const onSubmit = (event: FormEvent) => {
    event.preventDefault();
    void save();
  };

  const isSsh = form.connectionType === "ssh_tunnel";
  const isLocal = form.connectionType === "local";
  const hostIsSshHost =
    isSsh && form.mysqlHost.trim() !== "" && form.mysqlHost.trim().toLowerCase() === form.sshHost.trim().toLowerCase();
  const textField = (key: TextKey, id: string, label: string, input: InputProps = {}, hint?: string) => (
    <Field id={id} label={label} error={errors[key]} hint={hint}>
      <Input
        id={id}
        value={form[key]}
        aria-invalid={errors[key] ? true : undefined}
        onChange={(e) => set(key, e.target.value)}
        {...input}
      />
    </Field>
  );

  return (
    <Dialog open={open} onOpenChange={(next) => (next ? onOpenChange(true) : requestClose())}>
      <DialogContent
        className="max-h-[90vh] overflow-y-auto sm:max-w-2xl"
        onEscapeKeyDown={(e) => saving && e.preventDefault()}
        onInteractOutside={(e) => saving && e.preventDefault()}
      >
        <DialogHeader>
          <DialogTitle>{title}</DialogTitle>
          <DialogDescription>Connection metadata is stored locally; passwords go to the OS keychain.</DialogDescription>
        </DialogHeader>
        <form onSubmit={onSubmit} noValidate className="grid gap-4">
          <Tabs value={tab} onValueChange={(v) => setTab(v as EditorTab)}>
            <TabsList>
              <TabsTrigger value="general">General</TabsTrigger>
              <TabsTrigger value="ssh" disabled={!isSsh}>
                SSH tunnel
              </TabsTrigger>
              <TabsTrigger value="security">Security</TabsTrigger>
            </TabsList>

            <TabsContent value="general" className="grid gap-4 pt-3">
              <div className="grid grid-cols-2 gap-3">
                {textField("name", "profile-name", "Profile name", { autoFocus: true, placeholder: "Production (EU)" })}
                <Field
                  id="profile-environment"
                  label="Environment"
                  hint={
                    isLocal && form.environment !== "local"
                      ? "Only a Local environment lets a database on this server be wiped and replaced."
                      : undefined
                  }
                >
                  <LabelSelect
                    id="profile-environment"
                    value={form.environment}
                    labels={environmentLabels}
                    onChange={(v) => set("environment", v)}
                  />
                </Field>
              </div>
              <Field id="profile-description" label="Description">
                <Textarea
                  id="profile-description"
                  rows={2}
                  value={form.description}
                  placeholder="Optional notes"
                  onChange={(e) => set("description", e.target.value)}
                />
              </Field>
              <Field id="profile-type" label="Connection type" hint={typeHints[form.connectionType]}>
                <LabelSelect
                  id="profile-type"
                  value={form.connectionType}
                  labels={connectionTypeLabels}
                  onChange={(v) => {
                    setForm((f) => changeConnectionType(f, v));
                    setErrors({});
                  }}
                />
              </Field>
              <div className="grid grid-cols-[1fr_8rem] gap-3">
                {textField(
                  "mysqlHost",
                  "profile-host",
                  isSsh ? "MySQL host (as seen from the SSH server)" : "MySQL host",
                  {
                    disabled: isLocal && form.socketPath.trim() !== "",
                    placeholder: isSsh || isLocal ? "127.0.0.1" : "db.example.com",
                    spellCheck: false,
                  },
                  hostIsSshHost
                    ? "This is the SSH server's own address. If MySQL runs on that server, use 127.0.0.1 — many hosts (e.g. AWS) can't reach their own public IP."
                    : undefined,
                )}
                {textField("mysqlPort", "profile-port", "Port", numeric)}
              </div>
              {isLocal && (
                <Field
                  id="profile-socket"
                  label="Unix socket path (optional)"
                  hint="Using a socket lets Tarnwell verify that the server is local even when process inspection is not permitted."
                >
                  <PathField
                    id="profile-socket"
                    value={form.socketPath}
                    onChange={(v) => set("socketPath", v)}
                    placeholder="/tmp/mysql.sock"
                    dialogTitle="Choose MySQL socket"
                  />
                </Field>
              )}
              {/* One above the other: the password's placeholder for a stored secret needs the width. */}
              <div className="grid gap-3">
                {textField("mysqlUsername", "profile-user", "MySQL username", userName)}
                <Field id="profile-password" label="MySQL password">
                  <SecretField
                    id="profile-password"
                    hasStored={!!profile?.hasMysqlPassword}
                    value={form.mysqlPassword}
                    onChange={(v) => set("mysqlPassword", v)}
                  />
                </Field>
              </div>
              <div className="grid grid-cols-2 gap-3">
                {textField("defaultDatabase", "profile-database", "Default database (optional)", { spellCheck: false })}
                {textField("connectTimeoutSecs", "profile-timeout", "Connection timeout (seconds)", numeric)}
              </div>
            </TabsContent>

            <TabsContent value="ssh" className="grid gap-4 pt-3">
              <div className="grid grid-cols-[1fr_8rem] gap-3">
                {textField("sshHost", "ssh-host", "SSH host", { placeholder: "bastion.example.com", spellCheck: false })}
                {textField("sshPort", "ssh-port", "SSH port", numeric)}
              </div>
              <div className="grid grid-cols-2 gap-3">
                {textField("sshUsername", "ssh-user", "SSH username", userName)}
                <Field id="ssh-auth" label="Authentication">
                  <LabelSelect
                    id="ssh-auth"
                    value={form.sshAuthMethod}
                    labels={sshAuthLabels}
                    onChange={(v) => set("sshAuthMethod", v)}
                  />
                </Field>
              </div>
              {form.sshAuthMethod === "agent" && (
                <p className="text-xs text-muted-foreground">
                  Keys loaded in your SSH agent are used (SSH_AUTH_SOCK on macOS/Linux, the OpenSSH agent service or Pageant on
                  Windows). Private keys are never copied into Tarnwell.
                </p>
              )}
              {form.sshAuthMethod === "private_key" && (
                <>
                  <Field
                    id="ssh-key"
                    label="Private key file"
                    error={errors.sshPrivateKeyPath}
                    hint="The key stays where it is; only its path is saved."
                  >
                    <PathField
                      id="ssh-key"
                      value={form.sshPrivateKeyPath}
                      onChange={(v) => set("sshPrivateKeyPath", v)}
                      placeholder="~/.ssh/id_ed25519"
                      dialogTitle="Choose SSH private key"
                      defaultFolder={sshKeyFolder}
                      invalid={!!errors.sshPrivateKeyPath}
                    />
                  </Field>
                  <Field id="ssh-passphrase" label="Key passphrase (only for encrypted keys)">
                    <SecretField
                      id="ssh-passphrase"
                      hasStored={!!profile?.hasSshPassphrase}
                      value={form.sshPassphrase}
                      onChange={(v) => set("sshPassphrase", v)}
                      placeholder="Leave empty for unencrypted keys"
                    />
                  </Field>
                </>
              )}
              {form.sshAuthMethod === "password" && (
                <Field id="ssh-password" label="SSH password">
                  <SecretField
                    id="ssh-password"
                    hasStored={!!profile?.hasSshPassword}
                    value={form.sshPassword}
                    onChange={(v) => set("sshPassword", v)}
                  />
                </Field>
              )}
              <p className="text-xs text-muted-foreground">
                Host keys are verified against your <code>known_hosts</code> and keys you trust in Tarnwell. Unknown hosts require
                explicit confirmation of the fingerprint.
              </p>
            </TabsContent>

            <TabsContent value="security" className="grid gap-4 pt-3">
              <Field
                id="profile-tls"
                label="TLS"
                hint={isLocal && form.socketPath.trim() ? "TLS is not used for Unix socket connections." : undefined}
              >
                <LabelSelect id="profile-tls" value={form.tlsMode} labels={tlsModeLabels} onChange={(v) => set("tlsMode", v)} />
              </Field>
              {form.tlsMode === "verify_identity" && (
                <Field id="profile-ca" label="CA certificate (optional)" hint="Leave empty to use the system trust store.">
                  <PathField
                    id="profile-ca"
                    value={form.tlsCaPath}
                    onChange={(v) => set("tlsCaPath", v)}
                    placeholder="/path/to/ca.pem"
                    dialogTitle="Choose CA certificate"
                  />
                </Field>
              )}
            </TabsContent>
          </Tabs>

          {outcome && <TestOutcomeView outcome={outcome} />}
          {saveError && <ErrorAlert title="Could not save the connection" error={saveError} />}

          <DialogFooter className="sm:justify-between">
            <div className="flex gap-2">
              <Button type="button" variant="outline" disabled={testing !== null || saving} onClick={() => void test("mysql")}>
                {testing === "mysql" ? <Spinner /> : <PlugIcon />}
                Test MySQL
              </Button>
              {isSsh && (
                <Button type="button" variant="outline" disabled={testing !== null || saving} onClick={() => void test("ssh")}>
                  {testing === "ssh" ? <Spinner /> : <ShieldIcon />}
                  Test SSH
                </Button>
              )}
            </div>
            <div className="flex gap-2">
              <Button type="button" variant="ghost" disabled={saving} onClick={requestClose}>
                Cancel
              </Button>
              <Button type="submit" disabled={saving}>
                {saving && <Spinner />}
                {profile ? "Save changes" : "Create connection"}
              </Button>
            </div>
          </DialogFooter>
        </form>
        <ConfirmDialog
          open={discardOpen}
          onClose={() => setDiscardOpen(false)}
          title="Discard unsaved changes?"
          description="What you changed in this connection has not been saved."
          cancelLabel="Keep editing"
          confirmLabel="Discard changes"
          destructive
          onConfirm={() => onOpenChange(false)}
        />
      </DialogContent>
    </Dialog>
  );
}

function TestOutcomeView({ outcome }: { outcome: TestOutcome }) {
  if (outcome.kind === "error") return <ErrorAlert title={outcome.title} error={outcome.error} />;
  if (outcome.kind === "mysql") {
    const r = outcome.result;
    return (
      <div className="grid gap-2 rounded-md border p-3" data-testid="mysql-test-result">
        <p className="flex items-center gap-2 text-sm">
          <CircleCheckIcon className="size-4 text-success" />
          <span className="whitespace-pre-wrap">{r.message}</span>
        </p>
        <DetailList>
          <DetailRow label="Server" value={r.server.version} />
          <DetailRow label="Hostname" value={r.server.hostname ?? "—"} />
          <DetailRow label="Databases" value={r.databaseCount ?? "—"} />
          <DetailRow label="Via SSH tunnel" value={r.viaTunnel ? "Yes" : "No"} />
          <DetailRow label="Time" value={`${r.durationMs} ms`} />
        </DetailList>
      </div>
    );
  }
  const r = outcome.result;
  return (
    <div
      data-testid="ssh-test-result"
      className={cn(
        "grid gap-2 rounded-md border p-3",
        r.ok ? "border-emerald-500/30 bg-emerald-500/10" : "border-amber-500/30 bg-amber-500/10",
      )}
    >
      <p className="flex items-center gap-2 text-sm">
        <ShieldIcon className={cn("size-4", r.ok ? "text-success" : "text-warning")} />
        <span className="whitespace-pre-wrap">{r.message}</span>
      </p>
      <DetailList>
        <DetailRow label="Authentication" value={r.authMethod} />
        <DetailRow label="Host key" value={r.hostKeySource} />
        {r.hostKeyFingerprint && <DetailRow label="Fingerprint" value={r.hostKeyFingerprint} mono />}
        <DetailRow label="Port forward" value={r.forwardMessage} />
      </DetailList>
    </div>
  );
}
