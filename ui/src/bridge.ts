// The page's side of the desktop bridge: typed invoke and listen over what the shell injects.

export interface BridgeEvent<T> {
  event: string;
  payload: T;
}

export interface NativeBridge {
  invoke(command: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (event: BridgeEvent<unknown>) => void): Promise<() => Promise<void>>;
}

declare global {
  interface Window {
    __TARNWELL_IPC__?: NativeBridge;
  }
}

function native(): NativeBridge {
  const bridge = typeof window === "undefined" ? undefined : window.__TARNWELL_IPC__;
  if (!bridge) throw new Error("The desktop bridge is not available.");
  return bridge;
}

export function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return native().invoke(command, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

export async function listen<T>(event: string, handler: (payload: T) => void): Promise<() => Promise<void>> {
  return native().listen(event, (e) => handler(e.payload as T));
}
