import { useEffect } from "react";

// The web view moves the focus off the page's end on Tab: WebKitGTK hands it to the GTK widgets
// around the page, and the only one that takes it is a hidden text view inside the web view, which
// swallows every key from then on (Tab, Shift+Tab, typing) until a click. So the focus cycles
// within the page, as a browser tab's does.
//
// Every step is the web view's own, so its order (after a click, after a removed control) and its
// focus ring are the web view's too. The page only catches the step that would leave: a focusable
// guard stands at each end of the document, before and after everything else that takes the focus
// (the toasts' close buttons included), and a guard that receives the focus passes it on to the
// control at the other end. A focus that a script gives straight after a keyboard step shows its
// ring as the step's own does.
//
// One step of the web view's goes nowhere: Shift+Tab after a click on a control's text or icon.
// The mouse press makes the node under the pointer the starting point of the next step, and a
// backward search from inside the control finds the control itself, which precedes its own
// contents, at every press. The page has no way to set that starting point; a blur and a new
// focus of the control after each press would reset it, but would also send every click on a
// control through a blur and a focus of its own. So the page mends only the step that fails, once
// the web view has taken it: a Shift+Tab that the page left to the web view and that left the
// focus where it was goes to the control before.

const candidates = [
  "a[href]",
  "area[href]",
  "button",
  "input:not([type='hidden'])",
  "select",
  "textarea",
  "iframe",
  "summary",
  "audio[controls]",
  "video[controls]",
  "[contenteditable]:not([contenteditable='false'])",
  "[tabindex]",
].join(",");

const guardAttribute = "data-focus-guard";

function hidden(element: Element): boolean {
  const style = getComputedStyle(element);
  if (style.visibility === "hidden" || style.visibility === "collapse") return true;
  for (let node: Element | null = element; node !== null; node = node.parentElement) {
    if (node.hasAttribute("hidden") || node.hasAttribute("inert")) return true;
    if (getComputedStyle(node).display === "none") return true;
  }
  return false;
}

function reachable(element: HTMLElement): boolean {
  return element.tabIndex >= 0 && !element.matches(":disabled") && !element.hasAttribute(guardAttribute) && !hidden(element);
}

// What Tab reaches, in the order it reaches them: positive tab indexes first, by index, then the
// rest in document order. The guards are not among them.
export function tabOrder(root: ParentNode = document): HTMLElement[] {
  const found = Array.from(root.querySelectorAll<HTMLElement>(candidates)).filter(reachable);
  const ranked = found.filter((element) => element.tabIndex > 0).sort((a, b) => a.tabIndex - b.tabIndex);
  return [...ranked, ...found.filter((element) => element.tabIndex === 0)];
}

// Whether the key is one that WebKit steps the focus with. WebKitGTK names Shift+Tab's key (GDK's
// ISO_Left_Tab) "Unidentified"; its key code stays the Tab's.
function isTab(event: KeyboardEvent): boolean {
  return event.key === "Tab" || event.keyCode === 9;
}

type Edge = "start" | "end";

// Where the page's own things begin and end: the guards sit outside them, as the body's first and
// last children.
function makeGuard(target: Document, edge: Edge): HTMLElement {
  const guard = target.createElement("span");
  guard.setAttribute(guardAttribute, edge);
  guard.tabIndex = 0;
  // Out of sight and out of the pointer's way; fixed, so that the web view's scroll into view
  // when it focuses one moves nothing.
  guard.style.cssText = "position:fixed;top:0;left:0;width:1px;height:1px;overflow:hidden;opacity:0;pointer-events:none;outline:none";
  return guard;
}

// A focus that the page gives in a key's place is a keyboard step's and shows its ring, whatever
// brought the focus before.
const keyboardFocus: FocusOptions = { focusVisible: true };

export function installFocusCycle(target: Document = document): () => void {
  const view = target.defaultView ?? window;
  const start = makeGuard(target, "start");
  const end = makeGuard(target, "end");
  target.body.prepend(start);
  target.body.append(end);

  // The direction of the key that is stepping the focus right now: the web view moves the focus
  // while it handles the keydown, within the same task, so a guard focused in that task was
  // reached by that key.
  let stepping: "forward" | "backward" | null = null;
  const onKeyDown = (event: KeyboardEvent) => {
    if (!isTab(event)) return;
    // A guard holds the focus only when nothing else took it (there was no control, or its focus
    // did not take). A step from it goes into the page when the page has a control by then, and
    // stays, rather than going on off the page, when it has none.
    if (event.target === start || event.target === end) {
      event.preventDefault();
      const order = tabOrder(target);
      const next = event.shiftKey ? order[order.length - 1] : order[0];
      next?.focus(keyboardFocus);
      return;
    }
    stepping = event.shiftKey ? "backward" : "forward";
    const from = target.activeElement;
    view.setTimeout(() => {
      stepping = null;
      // The web view's step backward from inside the control that has the focus (see above).
      if (!event.shiftKey || event.defaultPrevented || target.activeElement !== from) return;
      const order = tabOrder(target);
      const at = order.indexOf(from as HTMLElement);
      if (at < 0) return;
      order[(at - 1 + order.length) % order.length].focus(keyboardFocus);
    }, 0);
  };
  const onGuardFocus = (event: FocusEvent) => {
    const guard = event.target as HTMLElement;
    // A step forward lands on the end guard past the last control, or on the start guard from the
    // document's start; either way the first control is next. Backward, the last. A focus that no
    // key brought (a script, an assistive tool) goes on into the page from the guard's own end.
    const backward = stepping !== null ? stepping === "backward" : guard === end;
    const order = tabOrder(target);
    const next = backward ? order[order.length - 1] : order[0];
    next?.focus();
  };

  // Capture, on the window: the key's direction is known before any handler of the page runs.
  view.addEventListener("keydown", onKeyDown, true);
  start.addEventListener("focus", onGuardFocus);
  end.addEventListener("focus", onGuardFocus);
  return () => {
    view.removeEventListener("keydown", onKeyDown, true);
    start.remove();
    end.remove();
  };
}

export function useFocusCycle(): void {
  useEffect(() => installFocusCycle(), []);
}
