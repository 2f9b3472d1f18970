// The endpoint text of a profile, as the back end stores it for an operation, and the page's search.
import type { ConnectionProfile, ProfileInput } from "../../lib/types";

export function endpointText(profile: ConnectionProfile): string {
  if (profile.connectionType === "local" && profile.socketPath) return `socket ${profile.socketPath}`;
  const mysql = `${profile.mysqlHost}:${profile.mysqlPort}`;
  if (profile.connectionType !== "ssh_tunnel") return mysql;
  const ssh = profile.ssh;
  return `${mysql} via ${ssh?.username || "?"}@${ssh?.host || "?"}:${ssh?.port ?? 22}`;
}

export function matchesSearch(profile: ConnectionProfile, search: string): boolean {
  const needle = search.trim().toLowerCase();
  if (!needle) return true;
  return (
    [profile.name, profile.description, endpointText(profile)].some((text) => text.toLowerCase().includes(needle)) ||
    profile.environment.includes(needle)
  );
}

// The tests send the saved profile with its id, so the back end uses the stored secrets.
export function savedProfileAsInput(profile: ConnectionProfile): ProfileInput {
  return {
    name: profile.name,
    description: profile.description,
    environment: profile.environment,
    connectionType: profile.connectionType,
    mysqlHost: profile.mysqlHost,
    mysqlPort: profile.mysqlPort,
    mysqlUsername: profile.mysqlUsername,
    defaultDatabase: profile.defaultDatabase,
    socketPath: profile.socketPath,
    tlsMode: profile.tlsMode,
    tlsCaPath: profile.tlsCaPath,
    connectTimeoutSecs: profile.connectTimeoutSecs,
    ssh: profile.ssh,
    mysqlPassword: { action: "keep" },
    sshPassword: { action: "keep" },
    sshPassphrase: { action: "keep" },
  };
}
