import { useLayoutEffect, useRef, type RefObject } from "react";
import { focusBack, openerOf } from "./dialogFocus";

// Rendered inside a dialog's content, it mounts with each opening and notes the opener before
// the dialog moves the focus inside (the kit does so in a later, passive effect).
function OpenerCapture({ into }: { into: RefObject<HTMLElement | null> }) {
  useLayoutEffect(() => {
    into.current = openerOf(document.activeElement);
  }, [into]);
  return null;
}

// A dialog opened without the kit's trigger would leave the focus on the body when it closes.
// A caller's own handler that prevents the default keeps its say.
export function useDialogOpener(onCloseAutoFocus?: (event: Event) => void) {
  const opener = useRef<HTMLElement | null>(null);
  return {
    capture: <OpenerCapture into={opener} />,
    onCloseAutoFocus: (event: Event) => {
      onCloseAutoFocus?.(event);
      if (event.defaultPrevented) return;
      event.preventDefault();
      focusBack(opener.current);
    },
  };
}
