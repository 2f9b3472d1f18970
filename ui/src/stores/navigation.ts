import { create } from "zustand";
import type { Page } from "../lib/types";

interface NavigationState {
  page: Page;
  newConnectionRequest: number;
  historyDetailId: string | null;
  navigate: (page: Page) => void;
  requestNewConnection: () => void;
  openHistoryDetail: (id: string | null | undefined) => void;
}

export const useNavigationStore = create<NavigationState>()((set) => ({
  page: "dashboard",
  newConnectionRequest: 0,
  historyDetailId: null,
  navigate: (page) => set({ page }),
  requestNewConnection: () =>
    set((state) => ({ page: "connections", newConnectionRequest: state.newConnectionRequest + 1 })),
  openHistoryDetail: (id) => set(id ? { page: "history", historyDetailId: id } : { historyDetailId: null }),
}));
