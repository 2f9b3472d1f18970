import { describe, expect, it } from "vitest";
import { profile } from "../../test/records";
import { endpointText, matchesSearch } from "./endpoint";
import {
  changeConnectionType,
  formFromProfile,
  isLoopbackHost,
  newProfileForm,
  profileFormToInput,
  tabOfErrors,
  validateProfileForm,
  type ProfileForm,
} from "./profileForm";

const valid: ProfileForm = { ...newProfileForm, name: "Shop", mysqlHost: "db.example.com", mysqlUsername: "app" };
const sshValid: ProfileForm = {
  ...valid,
  connectionType: "ssh_tunnel",
  mysqlHost: "127.0.0.1",
  sshHost: "jump.example.com",
  sshUsername: "deploy",
};

describe("isLoopbackHost", () => {
  it.each([
    ["localhost", true],
    [" LocalHost ", true],
    ["::1", true],
    ["[::1]", true],
    ["127.0.0.1", true],
    ["127.10.0.1", true],
    ["127.255.255.255", true],
    ["127.0.0", false],
    ["127.0.0.1234", false],
    ["127.0.0.1.5", false],
    ["128.0.0.1", false],
    ["192.168.1.5", false],
    ["localhost.example.com", false],
    ["", false],
  ])("%j → %s", (host, expected) => {
    expect(isLoopbackHost(host)).toBe(expected);
  });
});

describe("validateProfileForm", () => {
  it.each<[string, Partial<ProfileForm>, Record<string, string>]>([
    ["a valid direct profile", {}, {}],
    ["an empty name", { name: "  " }, { name: "Name is required" }],
    ["an empty user", { mysqlUsername: "" }, { mysqlUsername: "Username is required" }],
    ["port 0", { mysqlPort: "0" }, { mysqlPort: "Port must be 1–65535" }],
    ["port 65536", { mysqlPort: "65536" }, { mysqlPort: "Port must be 1–65535" }],
    ["port 22.5", { mysqlPort: "22.5" }, { mysqlPort: "Port must be 1–65535" }],
    ["port with spaces", { mysqlPort: " 3307 " }, {}],
    ["port 65535", { mysqlPort: "65535" }, {}],
    ["time-out 601", { connectTimeoutSecs: "601" }, { connectTimeoutSecs: "1–600 seconds" }],
    ["time-out 0", { connectTimeoutSecs: "0" }, { connectTimeoutSecs: "1–600 seconds" }],
    ["time-out 600", { connectTimeoutSecs: "600" }, {}],
    ["no host", { mysqlHost: " " }, { mysqlHost: "Host is required" }],
    [
      "Local with a LAN address",
      { connectionType: "local", mysqlHost: "192.168.1.5" },
      { mysqlHost: "Local connections must use 127.0.0.1, ::1, localhost or a socket" },
    ],
    ["Local with [::1]", { connectionType: "local", mysqlHost: "[::1]" }, {}],
    ["Local with 127.10.0.1", { connectionType: "local", mysqlHost: "127.10.0.1" }, {}],
    ["Local by socket, no host", { connectionType: "local", mysqlHost: "", socketPath: "/run/mysqld.sock" }, {}],
    ["Local by socket, remote host", { connectionType: "local", mysqlHost: "10.0.0.1", socketPath: "/s" }, {}],
    ["Local without socket or host", { connectionType: "local", mysqlHost: "" }, { mysqlHost: "Host is required" }],
  ])("%s", (_, change, expected) => {
    expect(validateProfileForm({ ...valid, ...change })).toEqual(expected);
  });

  it.each<[string, Partial<ProfileForm>, Record<string, string>]>([
    ["a valid tunnel", {}, {}],
    ["no SSH host", { sshHost: "" }, { sshHost: "SSH host is required" }],
    ["no SSH user", { sshUsername: " " }, { sshUsername: "SSH username is required" }],
    ["SSH port 0", { sshPort: "0" }, { sshPort: "Port must be 1–65535" }],
    ["key without path", { sshAuthMethod: "private_key" }, { sshPrivateKeyPath: "Choose a private key file" }],
    ["key with path", { sshAuthMethod: "private_key", sshPrivateKeyPath: "/home/u/.ssh/id" }, {}],
  ])("ssh: %s", (_, change, expected) => {
    expect(validateProfileForm({ ...sshValid, ...change })).toEqual(expected);
  });
});

describe("tabOfErrors", () => {
  it.each<[Record<string, string>, string]>([
    [{}, "general"],
    [{ name: "x" }, "general"],
    [{ tlsCaPath: "x", name: "x" }, "security"],
    [{ name: "x", mysqlHost: "x", sshHost: "x" }, "ssh"],
    [{ tlsMode: "x", sshPort: "x" }, "ssh"],
  ])("%j → %s", (errors, tab) => {
    expect(tabOfErrors(errors)).toBe(tab);
  });
});

describe("changeConnectionType", () => {
  it("Local turns production to local and a remote host to 127.0.0.1; switching back keeps them", () => {
    const local = changeConnectionType({ ...valid, environment: "production" }, "local");
    expect(local).toMatchObject({ environment: "local", mysqlHost: "127.0.0.1" });
    expect(changeConnectionType(local, "direct_tcp")).toMatchObject({ environment: "local", mysqlHost: "127.0.0.1" });
  });

  it.each([
    ["local", "localhost", "localhost"],
    ["local", "", "127.0.0.1"],
    ["ssh_tunnel", "", "127.0.0.1"],
    ["ssh_tunnel", "db.internal", "db.internal"],
    ["direct_tcp", "", ""],
  ] as const)("%s with host %j → %j", (type, host, expected) => {
    expect(changeConnectionType({ ...valid, mysqlHost: host }, type).mysqlHost).toBe(expected);
  });

  it("keeps the environment unless production goes local", () => {
    expect(changeConnectionType({ ...valid, environment: "staging" }, "local").environment).toBe("staging");
    expect(changeConnectionType({ ...valid, environment: "production" }, "ssh_tunnel").environment).toBe("production");
  });
});

describe("profileFormToInput", () => {
  it("trims texts, nulls empty optionals and drops what the type does not use", () => {
    const input = profileFormToInput({
      ...valid,
      name: " Shop ",
      description: "  ",
      defaultDatabase: " ",
      socketPath: "/s",
      tlsCaPath: " /ca.pem ",
      tlsMode: "disabled",
      sshHost: "jump",
    });
    expect(input).toMatchObject({
      name: "Shop",
      description: "",
      defaultDatabase: null,
      socketPath: null,
      tlsCaPath: "/ca.pem",
      ssh: null,
      mysqlPort: 3306,
      connectTimeoutSecs: 10,
    });
  });

  it.each([
    ["abc", "x", 3306, 10],
    ["3307", "0", 3307, 10],
    ["99999", "30", 3306, 30],
  ])("port %j, time-out %j → %d, %d", (port, timeout, expectedPort, expectedTimeout) => {
    const input = profileFormToInput({ ...valid, mysqlPort: port, connectTimeoutSecs: timeout });
    expect([input.mysqlPort, input.connectTimeoutSecs]).toEqual([expectedPort, expectedTimeout]);
  });

  it("sends the socket for local and the key path only for key authentication", () => {
    expect(profileFormToInput({ ...valid, connectionType: "local", socketPath: " /run/m.sock " }).socketPath).toBe(
      "/run/m.sock",
    );
    const agent = profileFormToInput({ ...sshValid, sshPrivateKeyPath: "/k", sshPort: "x" });
    expect(agent.ssh).toEqual({ host: "jump.example.com", port: 22, username: "deploy", authMethod: "agent", privateKeyPath: null });
    const key = profileFormToInput({ ...sshValid, sshAuthMethod: "private_key", sshPrivateKeyPath: "/k" });
    expect(key.ssh?.privateKeyPath).toBe("/k");
  });

  it("carries the secrets as held", () => {
    const input = profileFormToInput({
      ...valid,
      mysqlPassword: { action: "set", value: "pw" },
      sshPassword: { action: "clear" },
    });
    expect([input.mysqlPassword, input.sshPassword, input.sshPassphrase]).toEqual([
      { action: "set", value: "pw" },
      { action: "clear" },
      { action: "keep" },
    ]);
  });
});

describe("formFromProfile", () => {
  it("fills missing values with the new-profile ones and keeps secrets", () => {
    const form = formFromProfile({ ...profile("p", "P"), ssh: null, defaultDatabase: null });
    expect(form).toMatchObject({ sshPort: "22", sshAuthMethod: "agent", defaultDatabase: "", mysqlPort: "3306" });
    expect(form.mysqlPassword).toEqual({ action: "keep" });
  });
});

describe("endpointText", () => {
  const base = profile("p", "P");
  it.each([
    ["direct", { ...base, mysqlHost: "db", mysqlPort: 3307 }, "db:3307"],
    ["local by socket", { ...base, connectionType: "local" as const, socketPath: "/run/m.sock" }, "socket /run/m.sock"],
    ["local by TCP", { ...base, connectionType: "local" as const }, "127.0.0.1:3306"],
    ["direct ignores a socket", { ...base, socketPath: "/s" }, "127.0.0.1:3306"],
    [
      "tunnel",
      { ...base, connectionType: "ssh_tunnel" as const, ssh: { host: "jump", port: 2222, username: "u", authMethod: "agent" as const, privateKeyPath: null } },
      "127.0.0.1:3306 via u@jump:2222",
    ],
    ["tunnel without SSH", { ...base, connectionType: "ssh_tunnel" as const, ssh: null }, "127.0.0.1:3306 via ?@?:22"],
  ])("%s", (_, p, expected) => {
    expect(endpointText(p)).toBe(expected);
  });
});

describe("matchesSearch", () => {
  const prod = { ...profile("p", "Shop EU"), environment: "production" as const, description: "Main store" };
  it.each([
    ["", true],
    ["  ", true],
    ["prod", true],
    ["Production", true],
    ["STORE", true],
    ["127.0.0.1:33", true],
    ["stag", false],
    ["nothing", false],
  ])("%j → %s", (search, expected) => {
    expect(matchesSearch(prod, search)).toBe(expected);
  });
});
