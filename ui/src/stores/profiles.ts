import { create } from "zustand";
import { api } from "../lib/api";
import { compareByNameThenId } from "../lib/nameOrder";
import type { ConnectionProfile } from "../lib/types";

interface ProfileState {
  profiles: ConnectionProfile[];
  loaded: boolean;
  load: () => Promise<void>;
  upsert: (profile: ConnectionProfile) => void;
  remove: (id: string) => void;
}

// The back end lists in this order too; a loaded list is sorted all the same, so that it stands
// as an edit or a duplicate would leave it whatever the back end's version.
export function sortProfiles(profiles: ConnectionProfile[]): ConnectionProfile[] {
  return [...profiles].sort(compareByNameThenId);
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
