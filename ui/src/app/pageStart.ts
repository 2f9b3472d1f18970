import { isMac } from "../lib/platform";
import { startDragging, toggleMaximize } from "../lib/shell";
import { startMotion } from "../lib/motion";

const SELECTABLE = "input, textarea, pre, code, .selectable";
const CONTROLS = "button, a, input, textarea, select, label, [role=button], [role=link], [contenteditable]";

function dragTarget(event: MouseEvent): boolean {
  const target = event.target instanceof Element ? event.target : null;
  return !!target && event.button === 0 && !!target.closest("[data-drag-region]") && !target.closest(CONTROLS);
}

export function startPage(): void {
  startMotion();
  if (isMac) document.documentElement.classList.add("is-mac");
  // The system's context menu only where text can be selected.
  document.addEventListener("contextmenu", (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (!target?.closest(SELECTABLE)) event.preventDefault();
  });
  document.addEventListener("mousedown", (event) => {
    if (dragTarget(event) && event.detail === 1) startDragging().catch(() => undefined);
  });
  document.addEventListener("dblclick", (event) => {
    if (dragTarget(event)) toggleMaximize().catch(() => undefined);
  });
}
