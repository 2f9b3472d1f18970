import { useEffect, useRef, type ReactNode } from "react";
import { isMac } from "../lib/platform";
import { Sidebar } from "./Sidebar";

// When the focused control leaves the page (a deleted row, a list that reloads) or turns disabled
// under the focus (a button whose list was emptied), the focus would fall to the window's body,
// from where Tab starts over at the sidebar: the page takes it instead.
function useFocusKeptInPage(page: string) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const container = ref.current;
    if (!container) return;
    let inside: Element | null = null;
    const noted = (event: FocusEvent) => {
      inside = container.contains(event.target as Node) ? (event.target as Element) : null;
    };
    const observer = new MutationObserver(() => {
      if (!inside) return;
      const active = document.activeElement;
      const lost = active === null || active === document.body || active === inside;
      if (lost && (!inside.isConnected || inside.matches(":disabled"))) container.focus();
    });
    document.addEventListener("focusin", noted, true);
    observer.observe(container, { childList: true, subtree: true, attributes: true, attributeFilter: ["disabled"] });
    return () => {
      document.removeEventListener("focusin", noted, true);
      observer.disconnect();
    };
  }, [page]);
  return ref;
}

export function AppLayout({ page, children }: { page: string; children: ReactNode }) {
  const ref = useFocusKeptInPage(page);
  return (
    <div className="flex h-full">
      <Sidebar />
      <main className="flex min-w-0 flex-1 flex-col border-l border-sidebar-border bg-background">
        <div data-drag-region className={isMac ? "h-7 shrink-0" : "h-2 shrink-0"} />
        <div
          ref={ref}
          key={page}
          data-page={page}
          tabIndex={-1}
          className="animate-page-in min-h-0 flex-1 overflow-auto px-8 pb-8 outline-none"
        >
          {children}
        </div>
      </main>
    </div>
  );
}
