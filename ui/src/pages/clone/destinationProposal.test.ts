import { describe, expect, it } from "vitest";
import type { ServerInfo } from "../../lib/types";
import { validateDatabaseNameInput } from "./databaseName";
import { freeCopyName, sameServer, serverIdentityKey } from "./destinationProposal";

function server(overrides: Partial<ServerInfo> = {}): ServerInfo {
  return {
    version: "11.4.2-MariaDB",
    versionNumber: 110402,
    flavor: "mariadb",
    serverUuid: null,
    hostname: "db1",
    port: 3306,
    datadir: "/var/lib/mysql/",
    socket: "/run/mysqld/mysqld.sock",
    currentUser: "app@localhost",
    lowerCaseTableNames: 0,
    eventScheduler: null,
    ...overrides,
  };
}

describe("serverIdentityKey", () => {
  it.each<[string, Partial<ServerInfo>, string]>([
    ["UUID, lower-cased", { serverUuid: "3E11FA47-71CA-11E1-9E33-C80AA9429562" }, "uuid:3e11fa47-71ca-11e1-9e33-c80aa9429562"],
    ["host, port and data folder", {}, "host:db1:3306:/var/lib/mysql/"],
    ["host name in any case", { hostname: "DB1" }, "host:db1:3306:/var/lib/mysql/"],
    ["no port", { port: null }, "host:db1:0:/var/lib/mysql/"],
    ["empty UUID", { serverUuid: "" }, "host:db1:3306:/var/lib/mysql/"],
    ["data folder keeps its case", { hostname: null, datadir: "/Data/" }, "host::3306:/Data/"],
  ])("%s", (_, overrides, key) => {
    expect(serverIdentityKey(server(overrides))).toBe(key);
  });

  it("tells servers on one host apart by port or data folder, not by the route to them", () => {
    expect(sameServer(server({ socket: null, currentUser: "app@127.0.0.1" }), server())).toBe(true);
    expect(sameServer(server({ port: 3307 }), server())).toBe(false);
    expect(sameServer(server({ datadir: "/srv/other/" }), server())).toBe(false);
  });
});

describe("freeCopyName", () => {
  it.each<[string, string, string[], string]>([
    ["nothing taken", "shop", ["shop"], "shop_copy"],
    ["the first copies taken", "shop", ["shop", "shop_copy", "shop_copy2"], "shop_copy3"],
    ["taken in another letter case", "Shop", ["Shop", "SHOP_COPY"], "Shop_copy2"],
    ["a gap is used", "shop", ["shop_copy", "shop_copy3"], "shop_copy2"],
  ])("%s", (_, source, listed, name) => {
    expect(freeCopyName(source, listed)).toBe(name);
  });

  it("shortens a long source name so that the copy's name is still accepted", () => {
    const long = "𝒜".repeat(63);
    const name = freeCopyName(long, [long, `${"𝒜".repeat(59)}_copy`]);
    expect(name).toBe(`${"𝒜".repeat(58)}_copy2`);
    expect(validateDatabaseNameInput(name)).toBeNull();
  });
});
