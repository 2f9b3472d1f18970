// The profile editor's working copy: numbers stay the texts typed until the form becomes a ProfileInput.
import type {
  ConnectionProfile,
  ConnectionType,
  Environment,
  ProfileInput,
  SecretUpdate,
  SshAuthMethod,
  TlsMode,
} from "../../lib/types";

export interface ProfileForm {
  name: string;
  description: string;
  environment: Environment;
  connectionType: ConnectionType;
  mysqlHost: string;
  mysqlPort: string;
  mysqlUsername: string;
  defaultDatabase: string;
  socketPath: string;
  tlsMode: TlsMode;
  tlsCaPath: string;
  connectTimeoutSecs: string;
  sshHost: string;
  sshPort: string;
  sshUsername: string;
  sshAuthMethod: SshAuthMethod;
  sshPrivateKeyPath: string;
  mysqlPassword: SecretUpdate;
  sshPassword: SecretUpdate;
  sshPassphrase: SecretUpdate;
}

export type ProfileFormErrors = Partial<Record<keyof ProfileForm, string>>;
export type EditorTab = "general" | "ssh" | "security";

const KEEP: SecretUpdate = { action: "keep" };

export const newProfileForm: ProfileForm = {
  name: "",
  description: "",
  environment: "development",
  connectionType: "direct_tcp",
  mysqlHost: "",
  mysqlPort: "3306",
  mysqlUsername: "",
  defaultDatabase: "",
  socketPath: "",
  tlsMode: "preferred",
  tlsCaPath: "",
  connectTimeoutSecs: "10",
  sshHost: "",
  sshPort: "22",
  sshUsername: "",
  sshAuthMethod: "agent",
  sshPrivateKeyPath: "",
  mysqlPassword: KEEP,
  sshPassword: KEEP,
  sshPassphrase: KEEP,
};

export function formFromProfile(profile: ConnectionProfile | null): ProfileForm {
  if (!profile) return { ...newProfileForm };
  const d = newProfileForm;
  return {
    ...d,
    name: profile.name ?? d.name,
    description: profile.description ?? d.description,
    environment: profile.environment ?? d.environment,
    connectionType: profile.connectionType ?? d.connectionType,
    mysqlHost: profile.mysqlHost ?? d.mysqlHost,
    mysqlPort: profile.mysqlPort != null ? String(profile.mysqlPort) : d.mysqlPort,
    mysqlUsername: profile.mysqlUsername ?? d.mysqlUsername,
    defaultDatabase: profile.defaultDatabase ?? "",
    socketPath: profile.socketPath ?? "",
    tlsMode: profile.tlsMode ?? d.tlsMode,
    tlsCaPath: profile.tlsCaPath ?? "",
    connectTimeoutSecs: profile.connectTimeoutSecs != null ? String(profile.connectTimeoutSecs) : d.connectTimeoutSecs,
    sshHost: profile.ssh?.host ?? "",
    sshPort: profile.ssh?.port != null ? String(profile.ssh.port) : "22",
    sshUsername: profile.ssh?.username ?? "",
    sshAuthMethod: profile.ssh?.authMethod ?? "agent",
    sshPrivateKeyPath: profile.ssh?.privateKeyPath ?? "",
  };
}

export function isLoopbackHost(text: string): boolean {
  let host = text.trim();
  if (host.startsWith("[")) host = host.slice(1);
  if (host.endsWith("]")) host = host.slice(0, -1);
  host = host.toLowerCase();
  return host === "localhost" || host === "::1" || /^127(\.\d{1,3}){3}$/.test(host);
}

// A whole number in range, white space around it ignored; null otherwise.
export function wholeNumberIn(text: string, min: number, max: number): number | null {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return null;
  const value = Number(trimmed);
  return value >= min && value <= max ? value : null;
}

const validPort = (text: string) => wholeNumberIn(text, 1, 65535);

export function changeConnectionType(form: ProfileForm, connectionType: ConnectionType): ProfileForm {
  const next = { ...form, connectionType };
  if (connectionType === "local") {
    if (!next.mysqlHost || !isLoopbackHost(next.mysqlHost)) next.mysqlHost = "127.0.0.1";
    if (next.environment === "production") next.environment = "local";
  } else if (connectionType === "ssh_tunnel" && !next.mysqlHost) {
    next.mysqlHost = "127.0.0.1";
  }
  return next;
}

export function validateProfileForm(form: ProfileForm): ProfileFormErrors {
  const errors: ProfileFormErrors = {};
  if (!form.name.trim()) errors.name = "Name is required";
  if (!form.mysqlUsername.trim()) errors.mysqlUsername = "Username is required";
  if (validPort(form.mysqlPort) === null) errors.mysqlPort = "Port must be 1–65535";
  if (wholeNumberIn(form.connectTimeoutSecs, 1, 600) === null) errors.connectTimeoutSecs = "1–600 seconds";
  if (form.connectionType === "local") {
    if (!form.socketPath.trim()) {
      if (!form.mysqlHost.trim()) errors.mysqlHost = "Host is required";
      else if (!isLoopbackHost(form.mysqlHost))
        errors.mysqlHost = "Local connections must use 127.0.0.1, ::1, localhost or a socket";
    }
  } else if (!form.mysqlHost.trim()) {
    errors.mysqlHost = "Host is required";
  }
  if (form.connectionType === "ssh_tunnel") {
    if (!form.sshHost.trim()) errors.sshHost = "SSH host is required";
    if (!form.sshUsername.trim()) errors.sshUsername = "SSH username is required";
    if (validPort(form.sshPort) === null) errors.sshPort = "Port must be 1–65535";
    if (form.sshAuthMethod === "private_key" && !form.sshPrivateKeyPath.trim())
      errors.sshPrivateKeyPath = "Choose a private key file";
  }
  return errors;
}

export function tabOfErrors(errors: ProfileFormErrors): EditorTab {
  const fields = Object.keys(errors);
  if (fields.some((f) => f.startsWith("ssh"))) return "ssh";
  if (fields.some((f) => f.startsWith("tls"))) return "security";
  return "general";
}

const orNull = (text: string) => text.trim() || null;

export function profileFormToInput(form: ProfileForm): ProfileInput {
  const timeout = Number(form.connectTimeoutSecs.trim());
  return {
    name: form.name.trim(),
    description: form.description.trim(),
    environment: form.environment,
    connectionType: form.connectionType,
    mysqlHost: form.mysqlHost.trim(),
    mysqlPort: validPort(form.mysqlPort) ?? 3306,
    mysqlUsername: form.mysqlUsername.trim(),
    defaultDatabase: orNull(form.defaultDatabase),
    socketPath: form.connectionType === "local" ? orNull(form.socketPath) : null,
    tlsMode: form.tlsMode,
    tlsCaPath: orNull(form.tlsCaPath),
    connectTimeoutSecs: timeout > 0 ? timeout : 10,
    ssh:
      form.connectionType === "ssh_tunnel"
        ? {
            host: form.sshHost.trim(),
            port: validPort(form.sshPort) ?? 22,
            username: form.sshUsername.trim(),
            authMethod: form.sshAuthMethod,
            privateKeyPath: form.sshAuthMethod === "private_key" ? orNull(form.sshPrivateKeyPath) : null,
          }
        : null,
    mysqlPassword: form.mysqlPassword,
    sshPassword: form.sshPassword,
    sshPassphrase: form.sshPassphrase,
  };
}

// What typing into a secret field means: a text sets it, an emptied field keeps the stored one.
export function secretFromTyping(text: string): SecretUpdate {
  return text ? { action: "set", value: text } : { action: "keep" };
}
