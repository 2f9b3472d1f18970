import { memo, useEffect, useRef, useState, type ComponentProps, type FormEvent } from "react";
import { createStore, useStore, type StoreApi } from "zustand";
import { CircleCheckIcon, PlugIcon, ShieldIcon } from "lucide-react";
import { toast } from "sonner";
import { BreakableName } from "../../components/BreakableName";
import { DetailList, DetailRow } from "../../components/DetailList";
import { ErrorAlert } from "../../components/ErrorAlert";
import { Button } from "../../components/ui/button";
import {
  Dialog,
  DialogBody,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "../../components/ui/dialog";
import { Input, Textarea } from "../../components/ui/input";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "../../components/ui/select";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "../../components/ui/tabs";
import { api } from "../../lib/api";
import { withHostKeyTrust } from "../../lib/hostKeyTrust";
import { connectionTypeLabels, environmentLabels, tlsModeLabels } from "../../lib/labels";
import { homeDir, joinPath } from "../../lib/shell";
import type {
  AppError,
  ConnectionProfile,
  ConnectionType,
  MysqlTestResult,
  ProfileInput,
  SshAuthMethod,
  SshTestResult,
} from "../../lib/types";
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

// The form lives in a store of the dialog's own, and each control reads only its own value and
// error: a key press redraws the one field it changes, not the whole dialog. On a busy machine a
// redraw of every control per key made typing lag by seconds.
interface EditorState {
  form: ProfileForm;
  errors: ProfileFormErrors;
  outcome: TestOutcome | null;
}
type EditorStore = StoreApi<EditorState>;

function editField<K extends keyof ProfileForm>(store: EditorStore, key: K, value: ProfileForm[K]) {
  store.setState((s) => {
    let errors = s.errors;
    if (errors[key]) {
      errors = { ...errors };
      delete errors[key];
    }
    return {
      form: { ...s.form, [key]: value },
      errors,
      outcome: s.outcome && outcomeConcerns(s.outcome, key) ? null : s.outcome,
    };
  });
}

const useForm = <T,>(store: EditorStore, pick: (form: ProfileForm) => T) => useStore(store, (s) => pick(s.form));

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

// A labelled select over one of the label tables.
function SelectField<T extends string>({
  id,
  label,
  hint,
  value,
  labels,
  onChange,
}: {
  id: string;
  label: string;
  hint?: string;
  value: T;
  labels: Record<T, string>;
  onChange: (value: T) => void;
}) {
  return (
    <Field id={id} label={label} hint={hint}>
      <LabelSelect id={id} value={value} labels={labels} onChange={onChange} />
    </Field>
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

// A text field of the form: its value and its error, nothing else.
const TextField = memo(function TextField({
  store,
  name,
  id,
  label,
  input,
  hint,
}: {
  store: EditorStore;
  name: TextKey;
  id: string;
  label: string;
  input?: InputProps;
  hint?: string;
}) {
  const value = useForm(store, (f) => f[name]);
  const error = useStore(store, (s) => s.errors[name]);
  return (
    <Field id={id} label={label} error={error} hint={hint}>
      <Input
        id={id}
        value={value}
        aria-invalid={error ? true : undefined}
        onChange={(e) => editField(store, name, e.target.value)}
        {...input}
      />
    </Field>
  );
});

const HostField = memo(function HostField({ store }: { store: EditorStore }) {
  const type = useForm(store, (f) => f.connectionType);
  const bySocket = useForm(store, (f) => f.connectionType === "local" && f.socketPath.trim() !== "");
  const isSshHost = useForm(
    store,
    (f) =>
      f.connectionType === "ssh_tunnel" &&
      f.mysqlHost.trim() !== "" &&
      f.mysqlHost.trim().toLowerCase() === f.sshHost.trim().toLowerCase(),
  );
  const isSsh = type === "ssh_tunnel";
  return (
    <TextField
      store={store}
      name="mysqlHost"
      id="profile-host"
      label={isSsh ? "MySQL host (as seen from the SSH server)" : "MySQL host"}
      input={{ disabled: bySocket, placeholder: isSsh || type === "local" ? "127.0.0.1" : "db.example.com", spellCheck: false }}
      hint={
        isSshHost
          ? "This is the SSH server's own address. If MySQL runs on that server, use 127.0.0.1 — many hosts (e.g. AWS) can't reach their own public IP."
          : undefined
      }
    />
  );
});

const EnvironmentField = memo(function EnvironmentField({ store }: { store: EditorStore }) {
  const environment = useForm(store, (f) => f.environment);
  const isLocal = useForm(store, (f) => f.connectionType === "local");
  return (
    <SelectField
      id="profile-environment"
      label="Environment"
      hint={isLocal && environment !== "local" ? "Only a Local environment lets a database on this server be wiped and replaced." : undefined}
      value={environment}
      labels={environmentLabels}
      onChange={(v) => editField(store, "environment", v)}
    />
  );
});

const DescriptionField = memo(function DescriptionField({ store }: { store: EditorStore }) {
  const description = useForm(store, (f) => f.description);
  return (
    <Field id="profile-description" label="Description">
      <Textarea
        id="profile-description"
        rows={2}
        value={description}
        placeholder="Optional notes"
        onChange={(e) => editField(store, "description", e.target.value)}
      />
    </Field>
  );
});

type SecretKey = "mysqlPassword" | "sshPassword" | "sshPassphrase";

const FormSecretField = memo(function FormSecretField({
  store,
  name,
  id,
  hasStored,
  placeholder,
}: {
  store: EditorStore;
  name: SecretKey;
  id: string;
  hasStored: boolean;
  placeholder?: string;
}) {
  const value = useForm(store, (f) => f[name]);
  return (
    <SecretField
      id={id}
      hasStored={hasStored}
      value={value}
      onChange={(v) => editField(store, name, v)}
      placeholder={placeholder}
    />
  );
});

type PathKey = "socketPath" | "sshPrivateKeyPath" | "tlsCaPath";

const FormPathField = memo(function FormPathField({
  store,
  name,
  id,
  placeholder,
  dialogTitle,
  defaultFolder,
}: {
  store: EditorStore;
  name: PathKey;
  id: string;
  placeholder: string;
  dialogTitle: string;
  defaultFolder?: () => Promise<string | null>;
}) {
  const value = useForm(store, (f) => f[name]);
  const invalid = useStore(store, (s) => !!s.errors[name]);
  return (
    <PathField
      id={id}
      value={value}
      onChange={(v) => editField(store, name, v)}
      placeholder={placeholder}
      dialogTitle={dialogTitle}
      defaultFolder={defaultFolder}
      invalid={invalid}
    />
  );
});

const TlsField = memo(function TlsField({ store }: { store: EditorStore }) {
  const tlsMode = useForm(store, (f) => f.tlsMode);
  const bySocket = useForm(store, (f) => f.connectionType === "local" && f.socketPath.trim() !== "");
  return (
    <SelectField
      id="profile-tls"
      label="TLS"
      hint={bySocket ? "TLS is not used for Unix socket connections." : undefined}
      value={tlsMode}
      labels={tlsModeLabels}
      onChange={(v) => editField(store, "tlsMode", v)}
    />
  );
});

const KeyFileField = memo(function KeyFileField({ store }: { store: EditorStore }) {
  const error = useStore(store, (s) => s.errors.sshPrivateKeyPath);
  return (
    <Field id="ssh-key" label="Private key file" error={error} hint="The key stays where it is; only its path is saved.">
      <FormPathField
        store={store}
        name="sshPrivateKeyPath"
        id="ssh-key"
        placeholder="~/.ssh/id_ed25519"
        dialogTitle="Choose SSH private key"
        defaultFolder={sshKeyFolder}
      />
    </Field>
  );
});

// The test's answer, scrolled into view as it arrives: the button that asked may sit below it.
const OutcomeSlot = memo(function OutcomeSlot({ store }: { store: EditorStore }) {
  const outcome = useStore(store, (s) => s.outcome);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (outcome) ref.current?.scrollIntoView({ block: "nearest" });
  }, [outcome]);
  return outcome ? (
    <div ref={ref}>
      <TestOutcomeView outcome={outcome} />
    </div>
  ) : null;
});

const numericInput: InputProps = numeric;
const nameInput: InputProps = { autoFocus: true, placeholder: "Production (EU)" };
const plainInput: InputProps = { spellCheck: false };
const sshHostInput: InputProps = { placeholder: "bastion.example.com", spellCheck: false };

async function retestCreated(profileId: string, input: ProfileInput): Promise<void> {
  await api.testMysqlConnection({ profileId, profile: input }).catch(() => undefined);
  await useProfileStore.getState().load().catch(() => undefined);
}

export function ProfileEditorDialog({ open, onOpenChange, profile }: ProfileEditorDialogProps) {
  const [store] = useState(() =>
    createStore<EditorState>()(() => ({ form: formFromProfile(profile), errors: {}, outcome: null })),
  );
  const connectionType = useForm(store, (f) => f.connectionType);
  const sshAuthMethod = useForm(store, (f) => f.sshAuthMethod);
  const tlsMode = useForm(store, (f) => f.tlsMode);
  const [tab, setTab] = useState<EditorTab>("general");
  const [saving, setSaving] = useState(false);
  const [testing, setTesting] = useState<"mysql" | "ssh" | null>(null);
  const [saveError, setSaveError] = useState<AppError | null>(null);
  const [title, setTitle] = useState(profile ? profile.name : null);
  // A test answer that comes back after the dialog closed or reopened is dropped.
  const session = useRef(0);
  // The form as it was opened: closing asks before it drops anything typed since.
  const opened = useRef<ProfileForm>(store.getState().form);
  const [discardOpen, setDiscardOpen] = useState(false);

  useEffect(() => {
    if (!open) return;
    session.current += 1;
    opened.current = formFromProfile(profile);
    store.setState({ form: opened.current, errors: {}, outcome: null });
    setDiscardOpen(false);
    setSaveError(null);
    setTesting(null);
    setTab("general");
    setTitle(profile ? profile.name : null);
  }, [open, profile, store]);

  // Compared only when the user asks to close, never while typing.
  const requestClose = () => {
    if (saving) return;
    if (JSON.stringify(store.getState().form) !== JSON.stringify(opened.current)) setDiscardOpen(true);
    else onOpenChange(false);
  };

  const check = (): boolean => {
    const found = validateProfileForm(store.getState().form);
    store.setState({ errors: found });
    if (Object.keys(found).length === 0) return true;
    setTab(tabOfErrors(found));
    return false;
  };

  const save = async () => {
    if (saving || !check()) return;
    setSaving(true);
    setSaveError(null);
    try {
      const { form, outcome } = store.getState();
      const saved = await api.saveProfile(profile?.id ?? null, profileFormToInput(form));
      useProfileStore.getState().upsert(saved);
      // A MySQL test of the new profile's fields ran before it had a row to record it on (a
      // change to a field it concerns clears the outcome): test the saved profile, so that its
      // row shows a test of it.
      const testedMysql = outcome !== null && (outcome.kind === "mysql" || (outcome.kind === "error" && outcome.test === "mysql"));
      if (!profile && testedMysql) void retestCreated(saved.id, profileFormToInput(form));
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
    store.setState({ outcome: null });
    const setOutcome = (outcome: TestOutcome) => {
      if (ticket === session.current) store.setState({ outcome });
    };
    const input = { profileId: profile?.id ?? null, profile: profileFormToInput(store.getState().form) };
    try {
      if (kind === "mysql") {
        const result = await withHostKeyTrust(() => api.testMysqlConnection(input));
        setOutcome({ kind: "mysql", result });
      } else {
        const result = await withHostKeyTrust(() => api.testSshConnection(input));
        setOutcome({ kind: "ssh", result });
      }
    } catch (failure) {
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

  const isSsh = connectionType === "ssh_tunnel";
  const isLocal = connectionType === "local";

  return (
    <Dialog open={open} onOpenChange={(next) => (next ? onOpenChange(true) : requestClose())}>
      <DialogContent
        className="sm:max-w-2xl"
        onEscapeKeyDown={(e) => saving && e.preventDefault()}
        onInteractOutside={(e) => saving && e.preventDefault()}
      >
        <DialogHeader>
          <DialogTitle>{title === null ? "New connection" : <>Edit <BreakableName text={title} /></>}</DialogTitle>
          <DialogDescription>Connection metadata is stored locally; passwords go to the OS keychain.</DialogDescription>
        </DialogHeader>
        <form onSubmit={onSubmit} noValidate className="flex min-h-0 shrink! flex-col gap-4">
          <DialogBody className="grid gap-4">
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
                  <TextField store={store} name="name" id="profile-name" label="Profile name" input={nameInput} />
                  <EnvironmentField store={store} />
                </div>
                <DescriptionField store={store} />
                <SelectField
                  id="profile-type"
                  label="Connection type"
                  hint={typeHints[connectionType]}
                  value={connectionType}
                  labels={connectionTypeLabels}
                  onChange={(v) => store.setState((s) => ({ form: changeConnectionType(s.form, v), errors: {} }))}
                />
                <div className="grid grid-cols-[1fr_8rem] gap-3">
                  <HostField store={store} />
                  <TextField store={store} name="mysqlPort" id="profile-port" label="Port" input={numericInput} />
                </div>
                {isLocal && (
                  <Field
                    id="profile-socket"
                    label="Unix socket path (optional)"
                    hint="Using a socket lets Tarnwell verify that the server is local even when process inspection is not permitted."
                  >
                    <FormPathField
                      store={store}
                      name="socketPath"
                      id="profile-socket"
                      placeholder="/tmp/mysql.sock"
                      dialogTitle="Choose MySQL socket"
                    />
                  </Field>
                )}
                {/* One above the other: the password's placeholder for a stored secret needs the width. */}
                <div className="grid gap-3">
                  <TextField store={store} name="mysqlUsername" id="profile-user" label="MySQL username" input={userName} />
                  <Field id="profile-password" label="MySQL password">
                    <FormSecretField store={store} name="mysqlPassword" id="profile-password" hasStored={!!profile?.hasMysqlPassword} />
                  </Field>
                </div>
                <div className="grid grid-cols-2 gap-3">
                  <TextField
                    store={store}
                    name="defaultDatabase"
                    id="profile-database"
                    label="Default database (optional)"
                    input={plainInput}
                  />
                  <TextField
                    store={store}
                    name="connectTimeoutSecs"
                    id="profile-timeout"
                    label="Connection timeout (seconds)"
                    input={numericInput}
                  />
                </div>
              </TabsContent>

              <TabsContent value="ssh" className="grid gap-4 pt-3">
                <div className="grid grid-cols-[1fr_8rem] gap-3">
                  <TextField store={store} name="sshHost" id="ssh-host" label="SSH host" input={sshHostInput} />
                  <TextField store={store} name="sshPort" id="ssh-port" label="SSH port" input={numericInput} />
                </div>
                <div className="grid grid-cols-2 gap-3">
                  <TextField store={store} name="sshUsername" id="ssh-user" label="SSH username" input={userName} />
                  <SelectField
                    id="ssh-auth"
                    label="Authentication"
                    value={sshAuthMethod}
                    labels={sshAuthLabels}
                    onChange={(v) => editField(store, "sshAuthMethod", v)}
                  />
                </div>
                {sshAuthMethod === "agent" && (
                  <p className="text-xs text-muted-foreground">
                    Keys loaded in your SSH agent are used (SSH_AUTH_SOCK on macOS/Linux, the OpenSSH agent service or Pageant on
                    Windows). Private keys are never copied into Tarnwell.
                  </p>
                )}
                {sshAuthMethod === "private_key" && (
                  <>
                    <KeyFileField store={store} />
                    <Field id="ssh-passphrase" label="Key passphrase (only for encrypted keys)">
                      <FormSecretField
                        store={store}
                        name="sshPassphrase"
                        id="ssh-passphrase"
                        hasStored={!!profile?.hasSshPassphrase}
                        placeholder="Leave empty for unencrypted keys"
                      />
                    </Field>
                  </>
                )}
                {sshAuthMethod === "password" && (
                  <Field id="ssh-password" label="SSH password">
                    <FormSecretField store={store} name="sshPassword" id="ssh-password" hasStored={!!profile?.hasSshPassword} />
                  </Field>
                )}
                <p className="text-xs text-muted-foreground">
                  Host keys are verified against your <code>known_hosts</code> and keys you trust in Tarnwell. Unknown hosts require
                  explicit confirmation of the fingerprint.
                </p>
              </TabsContent>

              <TabsContent value="security" className="grid gap-4 pt-3">
                <TlsField store={store} />
                {tlsMode === "verify_identity" && (
                  <Field id="profile-ca" label="CA certificate (optional)" hint="Leave empty to use the system trust store.">
                    <FormPathField
                      store={store}
                      name="tlsCaPath"
                      id="profile-ca"
                      placeholder="/path/to/ca.pem"
                      dialogTitle="Choose CA certificate"
                    />
                  </Field>
                )}
              </TabsContent>
            </Tabs>

            <OutcomeSlot store={store} />
            {saveError && <ErrorAlert title="Could not save the connection" error={saveError} />}
          </DialogBody>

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
