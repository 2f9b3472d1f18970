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

const byName = new Intl.Collator(undefined, { sensitivity: "base" });

// Letter case and accents are ignored; names that compare equal go by id. The back end's list
// follows another collation, so a loaded list is sorted too: after a reload, an edit or a
// duplicate the same profiles stand in the same order.
export function compareProfiles(a: ConnectionProfile, b: ConnectionProfile): number {
  return byName.compare(a.name, b.name) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
}

export function sortProfiles(profiles: ConnectionProfile[]): ConnectionProfile[] {
  return [...profiles].sort(compareProfiles);
}

export const useProfileStore = create<ProfileState>()((set) => ({
  profiles: [],
  loaded: false,
  load: async () => {
    const profiles = await api.listProfiles();
    set({ profiles: sortProfiles(profiles), loaded: true });
  },
  upsert: (profile) =>
    set((state) => {
      const index = state.profiles.findIndex((p) => p.id === profile.id);
      const next = index === -1 ? [...state.profiles, profile] : state.profiles.map((p, i) => (i === index ? profile : p));
      return { profiles: sortProfiles(next) };
    }),
  remove: (id) => set((state) => ({ profiles: state.profiles.filter((p) => p.id !== id) })),
}));
