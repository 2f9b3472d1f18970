// Where the focus goes when a dialog closes: back to the control that opened it, or, when that
// control is gone or disabled, to the page it stood on.

// The element that last had the focus, so that an opener removed in the very commit that opens
// its dialog (a menu item whose menu closes) is still known.
let lastFocused: Element | null = null;
if (typeof document !== "undefined") {
  document.addEventListener("focusin", (event) => (lastFocused = event.target as Element), true);
}

// A menu item stands for the button of its menu, which outlives it.
export function openerOf(element: Element | null): HTMLElement | null {
  const candidate = element && element !== document.body ? element : lastFocused;
  if (!(candidate instanceof HTMLElement) || candidate === document.body) return null;
  const menu = candidate.closest('[role="menu"][aria-labelledby]');
  if (menu) return document.getElementById(menu.getAttribute("aria-labelledby") ?? "");
  return candidate;
}

export function pageFocusTarget(): HTMLElement | null {
  return document.querySelector<HTMLElement>("[data-page]");
}

// The kit returns the focus a task after the dialog is gone: by then the user may have moved on
// to another control, even another page, which keeps it.
export function focusBack(opener: HTMLElement | null): void {
  const active = document.activeElement;
  if (active && active !== document.body && active.isConnected) return;
  opener?.focus();
  if (opener && document.activeElement === opener) return;
  pageFocusTarget()?.focus();
}
