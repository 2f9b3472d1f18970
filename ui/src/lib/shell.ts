// The shell's own operations the page is granted: the folder and file picker, the home folder,
// joining paths, and the two window actions behind drag regions.
import { invoke } from "../bridge";

export interface OpenDialogOptions {
  title: string;
  defaultPath?: string | null;
  directory: boolean;
}

export async function openDialog(options: OpenDialogOptions): Promise<string | null> {
  return invoke<string | null>("dialog:open", {
    title: options.title,
    defaultPath: options.defaultPath ?? null,
    directory: options.directory,
    multiple: false,
  });
}

export function homeDir(): Promise<string> {
  return invoke<string>("path:resolve_directory", { directory: "home" });
}

export function joinPath(...paths: string[]): Promise<string> {
  return invoke<string>("path:join", { paths });
}

export function startDragging(): Promise<unknown> {
  return invoke("window:start_dragging");
}

export function toggleMaximize(): Promise<unknown> {
  return invoke("window:toggle_maximize");
}
