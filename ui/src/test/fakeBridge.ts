// Stands in for the script the desktop shell injects: unit tests run in Node without a shell;
// the real bridge is exercised by the browser suite and the window test.
import type { NativeBridge } from "../bridge";

type Handler = (event: { event: string; payload: unknown }) => void;
export type Answer = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export interface FakeBridge {
  calls: Array<{ command: string; args: Record<string, unknown> }>;
  emit: (event: string, payload: unknown) => void;
  listening: () => string[];
}

// An answer that throws or rejects becomes the command's failure, as the shell rejects.
export function installBridge(answers: Record<string, Answer>): FakeBridge {
  const handlers = new Map<string, Set<Handler>>();
  const calls: FakeBridge["calls"] = [];
  const bridge: NativeBridge = {
    async invoke(command, args) {
      const record = (args ?? {}) as Record<string, unknown>;
      calls.push({ command, args: record });
      const answer = answers[command];
      if (!answer) throw `Command ${command} not found`;
      return answer(record);
    },
    async listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return async () => {
        handlers.get(event)?.delete(handler);
      };
    },
  };
  (globalThis as { window?: unknown }).window = { __TARNWELL_IPC__: bridge };
  return {
    calls,
    emit: (event, payload) => handlers.get(event)?.forEach((h) => h({ event, payload })),
    listening: () => [...handlers.entries()].flatMap(([event, set]) => [...set].map(() => event)),
  };
}

export function removeBridge() {
  delete (globalThis as { window?: unknown }).window;
}

export function fail(error: unknown): Answer {
  return () => Promise.reject(error);
}
