import { useEffect, useState, type ReactNode } from "react";
import { BreakableName } from "../components/BreakableName";
import {
  CircleCheckIcon,
  CircleXIcon,
  ClipboardIcon,
  FolderIcon,
  KeyIcon,
  MonitorIcon,
  MoonIcon,
  RefreshCwIcon,
  SaveIcon,
  SunIcon,
  Trash2Icon,
} from "lucide-react";
import { toast } from "sonner";
import { copyToClipboard } from "../components/clipboard";
import { DetailList, DetailRow } from "../components/DetailList";
import { ErrorAlert } from "../components/ErrorAlert";
import { PageHeader } from "../components/PageHeader";
import { Button } from "../components/ui/button";
import { Input } from "../components/ui/input";
import { Label } from "../components/ui/label";
import { RadioGroup, RadioGroupItem } from "../components/ui/radio-group";
import { Switch } from "../components/ui/switch";
import { api } from "../lib/api";
import { formatDateTime } from "../lib/format";
import type { AppError, FolderKind, Theme, ToolStatus, TrustedHostKey } from "../lib/types";
import { cn } from "../lib/utils";
import { useSettingsStore } from "../stores/settings";
import { ConfirmDialog } from "./shared/ConfirmDialog";
import { Field, Spinner } from "./shared/Field";
import { PathField } from "./shared/PathField";
import {
  fieldOf,
  firstInvalidField,
  formFromSettings,
  isDirty,
  refusedField,
  saveRefusalText,
  settingsPayload,
  validateSettingsForm,
  type NumberField,
  type PathKey,
  type SettingsErrors,
  type SettingsForm,
  type TextField,
} from "./settings/settingsForm";

const showError = (failure: unknown) => toast.error((failure as AppError).message);

// A refused save takes the user from the save button to the field it is about.
function bringIntoView(field: TextField) {
  const input = document.getElementById(fieldOf(field).id);
  input?.scrollIntoView({ block: "center" });
  input?.focus({ preventScroll: true });
}

export function SettingsPage() {
  const settings = useSettingsStore((s) => s.settings);
  const appInfo = useSettingsStore((s) => s.appInfo);
  const tools = useSettingsStore((s) => s.tools);
  const toolsLoading = useSettingsStore((s) => s.toolsLoading);
  const [form, setForm] = useState<SettingsForm | null>(null);
  const [errors, setErrors] = useState<SettingsErrors>({});
  const [saveError, setSaveError] = useState<AppError | null>(null);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    if (settings && !form) setForm(formFromSettings(settings));
  }, [settings, form]);

  if (!settings || !form) return null;
  const dirty = isDirty(settings, form);
  const refusal = saveRefusalText(errors, saveError);

  const set = <K extends keyof SettingsForm>(key: K, value: SettingsForm[K]) => {
    setForm((f) => (f ? { ...f, [key]: value } : f));
    // A refusal goes once the field it is about is edited; one about no field, at any edit.
    setSaveError((e) => {
      if (!e) return e;
      const field = refusedField(e);
      return field === null || field === key ? null : e;
    });
    setErrors((e) => {
      if (!(key in e)) return e;
      const next = { ...e };
      delete next[key as TextField];
      return next;
    });
  };

  const chooseTheme = (theme: Theme) => {
    const stored = useSettingsStore.getState().settings;
    if (!stored) return;
    useSettingsStore.getState().save({ ...stored, theme }).catch(showError);
  };

  const save = async () => {
    const found = validateSettingsForm(form);
    setErrors(found);
    const first = firstInvalidField(found);
    if (first) {
      bringIntoView(first.key);
      return;
    }
    setSaving(true);
    setSaveError(null);
    try {
      const saved = await useSettingsStore.getState().save(settingsPayload(settings, form));
      setForm(formFromSettings(saved));
      toast.success("Settings saved");
      useSettingsStore.getState().refreshTools().catch(() => undefined);
    } catch (failure) {
      const error = failure as AppError;
      setSaveError(error);
      const field = refusedField(error);
      if (field) {
        setErrors({ [field]: error.message });
        bringIntoView(field);
      }
    } finally {
      setSaving(false);
    }
  };

  const numberField = (field: NumberField, hint?: string) => {
    const { id, label } = fieldOf(field);
    return (
      <Field id={id} label={label} hint={hint} error={errors[field]}>
        <Input
          id={id}
          inputMode="numeric"
          value={form[field]}
          aria-invalid={errors[field] ? true : undefined}
          onChange={(e) => set(field, e.target.value)}
        />
      </Field>
    );
  };


  const pathField = (key: PathKey, hint: ReactNode, picker: { directory?: boolean; placeholder: string; dialogTitle: string }) => {
    const { id, label } = fieldOf(key);
    return (
      <Field id={id} label={label} hint={hint} error={errors[key]}>
        <PathField id={id} value={form[key]} onChange={(v) => set(key, v)} invalid={!!errors[key]} {...picker} />
      </Field>
    );
  };

  const switchRow = (key: keyof SettingsForm, id: string, label: string, description: string) => (
    <div className="flex items-center justify-between gap-4">
      <div className="grid gap-0.5">
        <Label htmlFor={id}>{label}</Label>
        <p className="text-xs text-muted-foreground">{description}</p>
      </div>
      <Switch id={id} checked={form[key] as boolean} onCheckedChange={(v) => set(key, v as never)} />
    </div>
  );

  return (
    <div className="grid gap-6">
      <PageHeader
        title="Settings"
        description="Preferences are stored locally on this computer."
        actions={
          <div className="flex items-center gap-3">
            {refusal && (
              <p role="alert" className="text-sm text-destructive">
                {refusal}
              </p>
            )}
            <Button disabled={!dirty || saving} onClick={() => void save()}>
              {saving ? <Spinner /> : <SaveIcon />} Save changes
            </Button>
          </div>
        }
      />
      {saveError && <ErrorAlert title="Settings were not saved" error={saveError} />}

      <Section title="Appearance">
        <div className="grid gap-2">
          <Label id="theme-label">Theme</Label>
          <RadioGroup
            aria-labelledby="theme-label"
            value={settings.theme}
            onValueChange={(v) => chooseTheme(v as Theme)}
            className="flex gap-2"
          >
            {(
              [
                ["system", "System", MonitorIcon],
                ["light", "Light", SunIcon],
                ["dark", "Dark", MoonIcon],
              ] as const
            ).map(([value, label, Icon]) => (
              <label
                key={value}
                className={cn(
                  "flex cursor-pointer items-center gap-2 rounded-md border px-3 py-2 text-sm",
                  settings.theme === value && "border-primary bg-primary/10",
                )}
              >
                <RadioGroupItem value={value} />
                <Icon className="size-4" /> {label}
              </label>
            ))}
          </RadioGroup>
        </div>
      </Section>

      <Section
        title="MySQL client tools"
        description="Leave empty to detect automatically from PATH and common install locations. Nothing is ever downloaded."
      >
        {pathField("mysqldumpPath", <ToolLine tool={tools?.mysqldump} />, {
          placeholder: "Auto-detect",
          dialogTitle: "Choose mysqldump",
        })}
        {pathField("mysqlPath", <ToolLine tool={tools?.mysql} />, {
          placeholder: "Auto-detect",
          dialogTitle: "Choose mysql",
        })}
        <div className="flex items-center gap-3">
          <Button
            variant="outline"
            size="sm"
            disabled={toolsLoading}
            onClick={() => void useSettingsStore.getState().refreshTools().catch(() => undefined)}
          >
            <RefreshCwIcon className={cn(toolsLoading && "animate-spin")} /> Detect
          </Button>
          {dirty && <span className="text-xs text-muted-foreground">Save to apply changed paths before detecting.</span>}
        </div>
        {tools && !tools.mysqldump.found && (
          <p className="rounded-md border border-amber-500/30 bg-amber-500/10 p-3 text-sm whitespace-pre-wrap text-amber-700 dark:text-amber-300">
            {tools.installHint}
          </p>
        )}
      </Section>

      <Section title="Exports" description="Exports are written to a private temporary folder (mode 0700) and verified before import.">
        {pathField("exportDir", <>Default: {appInfo ? <BreakableName text={appInfo.workDir} /> : "system temp folder"}</>, {
          directory: true,
          placeholder: "System temporary folder",
          dialogTitle: "Choose export folder",
        })}
        {switchRow("compressExports", "compress-exports", "Compress exports (gzip)", "Uses less disk space; slightly more CPU.")}
        {switchRow(
          "autoCleanupTempFiles",
          "auto-cleanup",
          "Delete temporary files automatically",
          "Remove exports after each clone (recommended — exports may contain production data).",
        )}
        {pathField(
          "backupDir",
          <>Backups of replaced local databases. Default: {appInfo ? <BreakableName text={appInfo.backupDir} /> : "app data folder"}</>,
          { directory: true, placeholder: "App data folder", dialogTitle: "Choose backup folder" },
        )}
      </Section>

      <Section title="Operations">
        <div className="grid grid-cols-2 gap-4">
          {numberField("operationTimeoutMinutes", "0 = no timeout")}
          {numberField("sshTimeoutSecs")}
          {numberField("maxConcurrentOperations")}
          {numberField("historyRetentionDays", "0 = keep forever")}
        </div>
        {switchRow(
          "disableImportedEvents",
          "disable-events",
          "Create imported events as disabled",
          "Scheduled events are always disabled on remote destinations; this also applies it to local ones.",
        )}
        {switchRow("notificationsEnabled", "notifications", "System notifications", "Notify when a clone completes, fails or is cancelled.")}
      </Section>

      <Section
        title="Updates"
        description="Updates are downloaded from the Tarnwell web site and verified with the application's signing key before installing. They are never installed while a clone is running."
      >
        {switchRow("checkForUpdates", "check-updates", "Check for updates automatically", "Checks shortly after launch and once a day.")}
        <div>
          <Button variant="outline" size="sm" onClick={() => void api.checkForUpdates().catch(() => undefined)}>
            <RefreshCwIcon /> Check for updates now
          </Button>
        </div>
      </Section>

      <Section title="Trusted SSH host keys" description="Host keys you confirmed in Tarnwell.">
        <TrustedKeys />
      </Section>

      <Section title="Diagnostics & folders">
        <div className="flex flex-wrap gap-2">
          <Button
            variant="outline"
            size="sm"
            onClick={() =>
              api.getDiagnostics().then((text) => copyToClipboard(text, "Diagnostic report copied"), showError)
            }
          >
            <ClipboardIcon /> Copy diagnostic report
          </Button>
          {(
            [
              ["exports", "Export folder"],
              ["backups", "Backup folder"],
              ["data", "Data folder"],
            ] as Array<[FolderKind, string]>
          ).map(([kind, label]) => (
            <Button key={kind} variant="outline" size="sm" onClick={() => api.openFolder(kind).catch(showError)}>
              <FolderIcon /> {label}
            </Button>
          ))}
        </div>
        {appInfo && (
          <DetailList>
            <DetailRow label="Version" value={appInfo.version} />
            <DetailRow label="Platform" value={`${appInfo.platform} (${appInfo.arch})`} />
            <DetailRow
              label="Credential store"
              value={appInfo.credentialStoreAvailable ? appInfo.credentialBackend : "Unavailable (passwords cannot be saved)"}
            />
            <DetailRow label="Data folder" value={appInfo.dataDir} mono />
          </DetailList>
        )}
      </Section>
    </div>
  );
}

function Section({ title, description, children }: { title: string; description?: string; children: ReactNode }) {
  return (
    <section className="grid gap-4 border-b pb-6 md:grid-cols-[14rem_1fr]">
      <div>
        <h2 className="text-sm font-semibold">{title}</h2>
        {description && <p className="mt-1 text-xs text-muted-foreground">{description}</p>}
      </div>
      <div className="grid gap-4">{children}</div>
    </section>
  );
}

function ToolLine({ tool }: { tool: ToolStatus | undefined }) {
  if (!tool) return null;
  return tool.found ? (
    <span className="flex items-center gap-1">
      <CircleCheckIcon className="size-3.5 text-success" />
      {tool.name} {tool.version} — <span className="font-mono">{tool.path}</span>
    </span>
  ) : (
    <span className="flex items-center gap-1">
      <CircleXIcon className="size-3.5 text-destructive" /> {tool.error}
    </span>
  );
}

function TrustedKeys() {
  const [keys, setKeys] = useState<TrustedHostKey[] | null>(null);
  const [removing, setRemoving] = useState<TrustedHostKey | null>(null);

  const load = () => api.listTrustedHostKeys().then(setKeys, showError);
  useEffect(() => {
    void load();
  }, []);

  // The list changes only once the key is really removed.
  const confirmRemove = async (key: TrustedHostKey) => {
    try {
      await api.removeTrustedHostKey(key.host, key.port, key.fingerprint);
    } catch (failure) {
      showError(failure);
      return;
    }
    toast.success("Host key removed", { description: `${key.host}:${key.port}` });
    void load();
  };

  if (!keys) return null;
  return (
    <>
      {keys.length === 0 ? (
        <p className="text-sm text-muted-foreground" data-testid="no-host-keys">
          No host keys trusted in Tarnwell yet. Keys in your <code>~/.ssh/known_hosts</code> are also honoured (read-only).
        </p>
      ) : (
        <ul className="grid gap-2">
          {keys.map((key) => (
            <li key={`${key.host}:${key.port}:${key.fingerprint}`} className="flex items-center gap-3 rounded-md border p-3">
              <KeyIcon className="size-4 shrink-0 text-muted-foreground" />
              <div className="min-w-0 flex-1">
                <div className="text-sm">
                  {key.host}:{key.port} <span className="text-xs text-muted-foreground">{key.algorithm}</span>
                </div>
                <div className="selectable truncate font-mono text-xs text-muted-foreground">{key.fingerprint}</div>
              </div>
              <span className="text-xs text-muted-foreground">{formatDateTime(key.addedAt)}</span>
              <Button variant="ghost" size="icon-sm" aria-label={`Remove key for ${key.host}`} onClick={() => setRemoving(key)}>
                <Trash2Icon />
              </Button>
            </li>
          ))}
        </ul>
      )}
      <ConfirmDialog
        open={removing !== null}
        onClose={() => setRemoving(null)}
        title="Remove trusted host key?"
        description={`The next connection to ${removing?.host ?? ""}:${removing?.port ?? ""} will ask you to verify its fingerprint again.`}
        confirmLabel="Remove"
        destructive
        onConfirm={() => {
          if (removing) void confirmRemove(removing);
        }}
      />
    </>
  );
}
