import type { ReactNode } from "react";
import { isMac } from "../lib/platform";
import { Sidebar } from "./Sidebar";

export function AppLayout({ page, children }: { page: string; children: ReactNode }) {
  return (
    <div className="flex h-full">
      <Sidebar />
      <main className="flex min-w-0 flex-1 flex-col border-l border-sidebar-border bg-background">
        <div data-drag-region className={isMac ? "h-7 shrink-0" : "h-2 shrink-0"} />
        <div key={page} data-page={page} className="animate-page-in min-h-0 flex-1 overflow-auto px-8 pb-8">
          {children}
        </div>
      </main>
    </div>
  );
}
