// The destination name the Destination step proposes when the source database itself would be
// proposed on its own server: a free name for a copy beside it.
import type { ServerInfo } from "../../lib/types";
import { asciiLower, MAX_NAME_CHARS } from "./databaseName";

// Names a server whatever the route to it: its UUID, else its host name, port and data folder.
export function serverIdentityKey(server: ServerInfo): string {
  if (server.serverUuid) return `uuid:${server.serverUuid.toLowerCase()}`;
  return `host:${(server.hostname ?? "").toLowerCase()}:${server.port ?? 0}:${server.datadir ?? ""}`;
}

export function sameServer(a: ServerInfo, b: ServerInfo): boolean {
  return serverIdentityKey(a) === serverIdentityKey(b);
}

// The source name with "_copy", then "_copy2", "_copy3", … : the first the server does not list
// (letter case aside, as a server that folds names would see it), shortened to fit the limit.
export function freeCopyName(source: string, listed: readonly string[]): string {
  const taken = new Set(listed.map(asciiLower));
  for (let n = 1; ; n++) {
    const suffix = n === 1 ? "_copy" : `_copy${n}`;
    const name = Array.from(source).slice(0, MAX_NAME_CHARS - suffix.length).join("") + suffix;
    if (!taken.has(asciiLower(name))) return name;
  }
}
