import { useLayoutEffect, useRef, type RefObject } from "react";

// The focus that a control had when it was disabled, and whether it may have it back.
interface Held {
  ring: boolean;
  moved: boolean;
}

function nothingFocused(document: Document): boolean {
  return document.activeElement === null || document.activeElement === document.body;
}

// A control that is disabled while it works (a form's submit, a scan) loses the focus: the web view
// takes it off a disabled control at its next rendering update, and nothing has it afterwards, so
// the user's place is gone and no ring shows. When the control is enabled again and the focus went
// nowhere meanwhile (no other element took it, nothing was clicked), it gets the focus back in the
// state it had: with its ring when it had one (a key pressed it), without after a click. WebKit's
// plain focus() would pick the ring from the last input instead, which a key pressed meanwhile
// changes. A control that is gone by then has nothing to take back.
export function useFocusBackWhenEnabled(ref: RefObject<HTMLElement | null>, disabled: boolean): void {
  const held = useRef<Held | null>(null);

  // A layout effect sees the focus still on the control: WebKit drops it only once the page is
  // rendered anew, after this commit.
  useLayoutEffect(() => {
    const element = ref.current;
    if (element === null) return;
    const document = element.ownerDocument;
    if (!disabled) {
      const was = held.current;
      held.current = null;
      if (was !== null && !was.moved && nothingFocused(document)) {
        element.focus({ focusVisible: was.ring, preventScroll: true });
      }
      return;
    }
    if (document.activeElement !== element) return;
    const was: Held = { ring: element.matches(":focus-visible"), moved: false };
    held.current = was;
    const elsewhere = (event: Event) => {
      if (!(event.target instanceof Node) || !element.contains(event.target)) was.moved = true;
    };
    const listening = new AbortController();
    document.addEventListener("focusin", elsewhere, { capture: true, signal: listening.signal });
    document.addEventListener("pointerdown", elsewhere, { capture: true, signal: listening.signal });
    return () => listening.abort();
  }, [ref, disabled]);
}
