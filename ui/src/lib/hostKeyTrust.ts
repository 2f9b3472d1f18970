import { useHostKeyPromptStore, isHostKeyInfo } from "../stores/hostKeyPrompt";
import { api, normalizeError } from "./api";

export const MAX_TRUSTS = 4;

// Runs an operation that may open SSH tunnels; an unknown host key is put to the user and, once
// trusted, the whole operation runs again from its beginning.
export async function withHostKeyTrust<T>(operation: () => Promise<T>, trustsSoFar = 0): Promise<T> {
  let trusts = trustsSoFar;
  for (;;) {
    try {
      return await operation();
    } catch (failure) {
      const error = normalizeError(failure);
      if (error.code === "ssh_unknown_host_key" && isHostKeyInfo(error.data) && trusts < MAX_TRUSTS) {
        const key = error.data;
        const trusted = await useHostKeyPromptStore.getState().ask(key);
        if (!trusted) throw error;
        await api.trustHostKey(key.host, key.port, key.fingerprint);
        trusts += 1;
        continue;
      }
      if (error.code === "ssh_host_key_mismatch") useHostKeyPromptStore.getState().showMismatch(error);
      throw error;
    }
  }
}
