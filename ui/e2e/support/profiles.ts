// Profiles as save_profile and the connection tests take them, for the test servers: each test
// names only what it is about.
import type { ProfileInput, SshAuthMethod, SshConfig } from "../../src/lib/types";
import type { App } from "./app";
import { serviceEnv } from "./harness";

const env = serviceEnv();

// Direct TCP to the first server with the test account and its password, no SSH.
export function profileInput(changes: Partial<ProfileInput> = {}): ProfileInput {
  return {
    name: "Source",
    description: "",
    environment: "development",
    connectionType: "direct_tcp",
    mysqlHost: env.MARIADB_HOST,
    mysqlPort: Number(env.MARIADB_PORT),
    mysqlUsername: env.MARIADB_USER,
    defaultDatabase: null,
    socketPath: null,
    tlsMode: "preferred",
    tlsCaPath: null,
    connectTimeoutSecs: 10,
    ssh: null,
    mysqlPassword: { action: "set", value: env.MARIADB_PASSWORD },
    sshPassword: { action: "keep" },
    sshPassphrase: { action: "keep" },
    ...changes,
  };
}

// The test sshd with its account.
export function testSsh(authMethod: SshAuthMethod): SshConfig {
  return { host: env.SSH_HOST, port: Number(env.SSH_PORT), username: env.SSH_USER, authMethod, privateKeyPath: null };
}

// The test sshd's host key, presented to a fresh home by one SSH test and then trusted.
export async function trustTestServer(app: App): Promise<{ host: string; port: number; fingerprint: string }> {
  const profile = profileInput({
    name: "Jump",
    connectionType: "ssh_tunnel",
    mysqlHost: "127.0.0.1",
    mysqlPort: 3306,
    ssh: testSsh("agent"),
    mysqlPassword: { action: "keep" },
  });
  const answer = await app.harness.send("test_ssh_connection", { input: { profileId: null, profile } });
  if (answer.ok) throw new Error("a fresh home should not know the test server's host key");
  const { host, port, fingerprint } = (answer.error as { data: { host: string; port: number; fingerprint: string } }).data;
  await app.harness.call("trust_host_key", { host, port, fingerprint });
  return { host, port, fingerprint };
}
