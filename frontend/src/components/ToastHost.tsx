import { useEffect, useRef } from "react";
import { Toaster } from "sonner";

// The toast host, sonner's Toaster, with the focus rules of a keyboard user.
//
// Left to itself, sonner's list notes the element that the focus came from (the focus event's
// relatedTarget) when the focus enters the toasts, and puts the focus back there whenever it
// leaves them and when the list goes. Tab and Shift+Tab then never get past the toasts, and the
// element it notes is often one of the page's focus guards (focusCycle.ts), which passes the focus
// on to a control at the page's other end: a toast that goes moves the focus, with no key, onto a
// control that nobody chose. Its timer also runs while a toast has the focus, so a toast may go
// from under the key that was meant for it.
//
// So the host keeps the focus events from reaching sonner's list, which then notes nothing and
// puts the focus nowhere, and follows the focus itself:
//   - Tab and Shift+Tab pass through the toasts in the document's order, as through any control;
//   - while the focus is in the toasts, they are held open as under the pointer (sonner's
//     "expanded" state, which pauses every toast's timer and spreads a stack out so that a toast
//     behind the front one can be seen), and let go when the focus leaves them;
//   - when the toast that holds the focus closes, the focus goes back to the last control that
//     had it before it entered the toasts (never a focus guard), with its ring after a key;
//   - a toast that goes while the focus is elsewhere moves no focus.

const listSelector = "[data-sonner-toaster]";
const toastSelector = "[data-sonner-toast]";
const guardAttribute = "data-focus-guard";

// Whether the element of the toasts is on its way out: sonner marks a closing toast with
// data-removed for the length of its exit and then takes it out of the document.
function closing(element: Element): boolean {
  return !element.isConnected || element.closest(toastSelector)?.getAttribute("data-removed") === "true";
}

// sonner holds its lists open on the pointer's mousemove and lets them go on its mouseleave; the
// host gives them the same events. A list that the pointer is over stays open.
function holdOpen(host: HTMLElement): void {
  for (const list of host.querySelectorAll(listSelector)) {
    if (list.querySelector(`${toastSelector}[data-expanded="false"]`) !== null) {
      list.dispatchEvent(new MouseEvent("mousemove", { bubbles: true }));
    }
  }
}
function letGo(host: HTMLElement): void {
  for (const list of host.querySelectorAll(listSelector)) {
    if (!list.matches(":hover") && list.querySelector(`${toastSelector}[data-expanded="true"]`) !== null) {
      list.dispatchEvent(new MouseEvent("mouseout", { bubbles: true, relatedTarget: null }));
    }
  }
}

export function followToastFocus(host: HTMLElement): () => void {
  const target = host.ownerDocument;
  const view = target.defaultView ?? window;
  // The last control that had the focus outside the toasts, and what of the toasts has it now.
  let left: HTMLElement | null = null;
  let holding: HTMLElement | null = null;

  const giveBack = () => {
    holding = null;
    letGo(host);
    // The web view gives a script's focus its ring when the last input was a key (Enter or Space
    // on the close button) and none after a click.
    if (left !== null && left.isConnected) {
      left.focus();
    } else if (host.contains(target.activeElement)) {
      (target.activeElement as HTMLElement).blur();
    }
  };

  // Reads where the focus is now rather than what an event says, so that the order of the focus
  // events, a guard's own move, and the toasts' changes all come to the same.
  const sync = () => {
    const active = target.activeElement as HTMLElement | null;
    const nowhere = active === null || active === target.body;
    if (!nowhere && host.contains(active)) {
      if (closing(active)) {
        giveBack();
      } else {
        holding = active;
        holdOpen(host);
      }
      return;
    }
    if (holding !== null) {
      const gone = closing(holding);
      holding = null;
      letGo(host);
      // The focus went with the toast that held it, not to a place the user chose.
      if (nowhere && gone) {
        giveBack();
        return;
      }
    }
    if (!nowhere && !active.hasAttribute(guardAttribute)) left = active;
  };

  // A focus lost to nothing (a click on the page's background) comes with no focusin; it is read
  // once the event's task has done its work.
  const onFocusOut = (event: FocusEvent) => {
    if (event.relatedTarget === null) view.setTimeout(sync, 0);
  };
  // The focus events stop at the host, before the page's root, where React hands them to sonner's
  // list.
  const keepFromList = (event: FocusEvent) => event.stopPropagation();
  // WebKit fires no blur or focusout when it takes the focused element out of the document, and
  // sonner marks a closing toast before it takes it out: the toasts' changes are read as they come.
  // They also show when sonner lets the toasts go while the focus is in them (a toast that comes,
  // goes or changes; Escape; the pointer leaving), which the host then holds open again.
  const changes = new MutationObserver(sync);

  const listening = new AbortController();
  const { signal } = listening;
  target.addEventListener("focusin", sync, { capture: true, signal });
  target.addEventListener("focusout", onFocusOut, { capture: true, signal });
  host.addEventListener("focusin", keepFromList, { signal });
  host.addEventListener("focusout", keepFromList, { signal });
  changes.observe(host, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-removed", "data-expanded"] });
  sync();
  return () => {
    changes.disconnect();
    listening.abort();
  };
}

// Bottom right, in rich colours, with a close button on every toast; sonner's defaults otherwise
// (its 4 s display time among them).
export function ToastHost() {
  const host = useRef<HTMLElement>(null);
  useEffect(() => (host.current === null ? undefined : followToastFocus(host.current)), []);
  return <Toaster ref={host} position="bottom-right" richColors closeButton />;
}
