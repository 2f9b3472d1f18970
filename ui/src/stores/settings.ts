import { create } from "zustand";
import { api } from "../lib/api";
import type { AppInfo, AppSettings, CliToolsReport } from "../lib/types";

interface SettingsState {
  settings: AppSettings | null;
  appInfo: AppInfo | null;
  tools: CliToolsReport | null;
  toolsLoading: boolean;
  load: () => Promise<void>;
  save: (settings: AppSettings) => Promise<AppSettings>;
  refreshTools: () => Promise<void>;
}

export const useSettingsStore = create<SettingsState>()((set, get) => ({
  settings: null,
  appInfo: null,
  tools: null,
  toolsLoading: false,
  load: async () => {
    const [settings, appInfo] = await Promise.all([api.getSettings(), api.appInfo()]);
    set({ settings, appInfo });
    // The tool report may come later; the pages open without it.
    get()
      .refreshTools()
      .catch(() => undefined);
  },
  save: async (settings) => {
    const saved = await api.updateSettings(settings);
    set({ settings: saved });
    try {
      // The working and backup folders follow the settings.
      set({ appInfo: await api.appInfo() });
    } catch {
      // The settings are saved; the old folders stay shown until the next load.
    }
    return saved;
  },
  refreshTools: async () => {
    set({ toolsLoading: true });
    try {
      const tools = await api.detectCliTools();
      set({ tools });
    } finally {
      set({ toolsLoading: false });
    }
  },
}));
