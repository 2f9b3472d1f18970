import { create } from "zustand";
import { api } from "../lib/api";
import type { ConnectionProfile } from "../lib/types";

interface ProfileState {
  profiles: ConnectionProfile[];
  loaded: boolean;
  load: () => Promise<void>;
  upsert: (profile: ConnectionProfile) => void;
  remove: (id: string) => void;
}

// Letter case and accents are ignored; the sort is stable, so equal names keep their order.
export function sortProfiles(profiles: ConnectionProfile[]): ConnectionProfile[] {
  return [...profiles].sort((a, b) => a.name.localeCompare(b.name, undefined, { sensitivity: "base" }));
}

export const useProfileStore = create<ProfileState>()((set) => ({
  profiles: [],
  loaded: false,
  load: async () => {
    const profiles = await api.listProfiles();
    set({ profiles, loaded: true });
  },
  upsert: (profile) =>
    set((state) => {
      const index = state.profiles.findIndex((p) => p.id === profile.id);
      const next = index === -1 ? [...state.profiles, profile] : state.profiles.map((p, i) => (i === index ? profile : p));
      return { profiles: sortProfiles(next) };
    }),
  remove: (id) => set((state) => ({ profiles: state.profiles.filter((p) => p.id !== id) })),
}));
