// Which components a change redraws, read from React's commits through the hook its developer
// tools use (the production build reports every commit to it). A component counts as redrawn
// when it ran in that commit: newly shown, or marked as having done work (React's PerformedWork
// flag, 1). A subtree React left alone keeps the very same child fibers, so it is not walked.
import type { Page } from "playwright-core";

export async function watchRenders(page: Page): Promise<void> {
  await page.addInitScript(() => {
    type Fiber = { tag: number; flags: number; child: Fiber | null; sibling: Fiber | null; alternate: Fiber | null; stateNode: unknown };
    const w = window as unknown as { __renders: Element[] | null; __REACT_DEVTOOLS_GLOBAL_HOOK__: unknown };
    w.__renders = null;
    const components = new Set([0, 1, 11, 14, 15]);
    // The first element a component draws, or its text's parent.
    const drawn = (fiber: Fiber): Element | null => {
      for (let f: Fiber | null = fiber; f; f = f.child) {
        if (f.tag === 5 && f.stateNode instanceof Element) return f.stateNode;
        if (f.tag === 6 && f.stateNode instanceof Text) return f.stateNode.parentElement;
      }
      return null;
    };
    const visit = (first: Fiber | null, into: Element[]) => {
      for (let f = first; f; f = f.sibling) {
        const before = f.alternate;
        if (components.has(f.tag) && (!before || (f.flags & 1) === 1)) {
          const element = drawn(f);
          if (element) into.push(element);
        }
        if (!before || f.child !== before.child) visit(f.child, into);
      }
    };
    w.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
      supportsFiber: true,
      renderers: new Map(),
      inject: () => 1,
      onCommitFiberRoot: (_id: number, root: { current: Fiber }) => {
        if (w.__renders) visit(root.current.child, w.__renders);
      },
      onCommitFiberUnmount: () => undefined,
      onPostCommitFiberRoot: () => undefined,
      checkDCE: () => undefined,
    };
  });
}

// Runs `act` and answers what was redrawn outside `within` (a CSS selector of the part that
// may change), described for a failure message, once the page has drawn the change.
export async function redrawnOutside(page: Page, within: string, act: () => Promise<void>): Promise<string[]> {
  await page.evaluate(() => ((window as unknown as { __renders: Element[] }).__renders = []));
  await act();
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
  return page.evaluate((selector) => {
    const w = window as unknown as { __renders: Element[] | null };
    const seen = w.__renders ?? [];
    w.__renders = null;
    const part = document.querySelector(selector);
    return seen
      .filter((e) => !(part && part.contains(e)))
      .map((e) => `${e.tagName.toLowerCase()}${e.id ? `#${e.id}` : ""} "${(e.textContent ?? "").trim().slice(0, 30)}"`);
  }, within);
}
