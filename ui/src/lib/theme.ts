import { useSyncExternalStore } from "react";
import { useSettingsStore } from "../stores/settings";
import type { Theme } from "./types";

export type ResolvedTheme = "light" | "dark";

const DARK_QUERY = "(prefers-color-scheme: dark)";

export function resolveTheme(theme: Theme | null | undefined, systemDark: boolean): ResolvedTheme {
  const chosen = theme ?? "system";
  if (chosen === "system") return systemDark ? "dark" : "light";
  return chosen;
}

function subscribe(onChange: () => void): () => void {
  if (typeof window === "undefined" || !window.matchMedia) return () => undefined;
  const query = window.matchMedia(DARK_QUERY);
  query.addEventListener("change", onChange);
  return () => query.removeEventListener("change", onChange);
}

function systemIsDark(): boolean {
  return typeof window !== "undefined" && !!window.matchMedia && window.matchMedia(DARK_QUERY).matches;
}

export function useSystemDark(): boolean {
  return useSyncExternalStore(subscribe, systemIsDark, () => false);
}

export function useResolvedTheme(): ResolvedTheme {
  const theme = useSettingsStore((state) => state.settings?.theme);
  return resolveTheme(theme, useSystemDark());
}
