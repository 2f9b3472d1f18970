// The running view's spinners and flowing lines move in steps from one timer of the page. As CSS
// animations, even stepped ones, the web engine without GL serviced and repainted them at every
// frame: a page showing a few running clones kept its process busy while nothing changed. Each
// step repaints the page, at a cost that is a few hundredths of a core a step: four a second.
export const STEP_MS = 250;

const SPINNING = ".animate-spin, .animate-ring-spin";
const FLOWING = ".animate-flow";

// Where each kind of motion stands at step `step`: a quarter of a turn a step, and the flow's
// dashes (6 + 8 long) a quarter of their period a step.
export function motionAt(step: number, reduced: boolean): { rotate: string; flowOffset: string } {
  const turn = reduced ? Math.floor(step / 4) : step;
  const flow = reduced ? 0 : step % 4;
  return { rotate: `rotate(${(turn % 4) * 90}deg)`, flowOffset: `${-7 * flow}px` };
}

export function stepMotion(root: ParentNode, step: number, reduced: boolean): void {
  const at = motionAt(step, reduced);
  for (const e of root.querySelectorAll<HTMLElement | SVGElement>(SPINNING)) e.style.transform = at.rotate;
  for (const e of root.querySelectorAll<HTMLElement | SVGElement>(FLOWING)) e.style.strokeDashoffset = at.flowOffset;
}

export function startMotion(): void {
  const reduced = window.matchMedia?.("(prefers-reduced-motion: reduce)");
  let step = 0;
  setInterval(() => stepMotion(document, ++step, reduced?.matches ?? false), STEP_MS);
}
