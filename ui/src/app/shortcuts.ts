import { useEffect } from "react";
import { isMac } from "../lib/platform";
import type { MenuActionId, Page } from "../lib/types";
import { runMenuAction } from "./menuActions";

export interface NavItem {
  page: Page;
  label: string;
  shortcut: string;
}

export const navItems: NavItem[] = [
  { page: "dashboard", label: "Dashboard", shortcut: "Mod+1" },
  { page: "connections", label: "Connections", shortcut: "Mod+2" },
  { page: "clone", label: "Clone Database", shortcut: "Mod+3" },
  { page: "history", label: "Clone History", shortcut: "Mod+4" },
];

export const settingsShortcut = "Mod+,";

export function formatShortcut(text: string, mac: boolean = isMac): string {
  if (mac) return text.replace("Mod+", "⌘").replace("Shift+", "⇧");
  return text.replace("Mod+", "Ctrl+");
}

export interface KeyLike {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

const keyActions: Record<string, MenuActionId> = {
  "1": "nav_dashboard",
  "2": "nav_connections",
  "3": "nav_clone",
  "4": "nav_history",
  ",": "settings",
};

export function shortcutAction(event: KeyLike): MenuActionId | null {
  if (!(event.metaKey || event.ctrlKey) || event.altKey) return null;
  const key = event.key.toLowerCase();
  if (key === "n") return event.shiftKey ? "new_clone" : "new_connection";
  return keyActions[key] ?? null;
}

export function bindShortcuts(): () => void {
  const onKeyDown = (event: KeyboardEvent) => {
    const id = shortcutAction(event);
    if (!id) return;
    event.preventDefault();
    runMenuAction(id);
  };
  window.addEventListener("keydown", onKeyDown);
  return () => window.removeEventListener("keydown", onKeyDown);
}

export function useShortcuts() {
  useEffect(() => bindShortcuts(), []);
}
