import { useEffect } from "react";

// The web view moves the focus off the page's end on Tab: WebKitGTK hands it to the GTK widgets
// around the page, and the only one that takes it is a hidden text view inside the web view, which
// swallows every key from then on (Tab, Shift+Tab, typing) until a click. So the page wraps the
// focus itself, as a browser tab's focus cycles, whenever a Tab would otherwise leave it; every
// other Tab is the web view's own, in its own order.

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
  return element.tabIndex >= 0 && !element.matches(":disabled") && !hidden(element);
}

// What Tab reaches, in the order it reaches them: positive tab indexes first, by index, then the
// rest in document order.
export function tabOrder(root: ParentNode = document): HTMLElement[] {
  const found = Array.from(root.querySelectorAll<HTMLElement>(candidates)).filter(reachable);
  const ranked = found.filter((element) => element.tabIndex > 0).sort((a, b) => a.tabIndex - b.tabIndex);
  return [...ranked, ...found.filter((element) => element.tabIndex === 0)];
}

function follows(element: Node, other: Node): boolean {
  return (element.compareDocumentPosition(other) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
}

// The control that a Tab (or, backward, a Shift+Tab) from `active` must go to because the web
// view's own step would leave the page, or null when the web view's step stays in it.
export function wrapTarget(order: HTMLElement[], active: Element | null, backward: boolean): HTMLElement | null {
  if (order.length === 0) return null;
  const first = order[0];
  const last = order[order.length - 1];
  const start = backward ? last : first;
  const end = backward ? first : last;
  if (active === null || active === active.ownerDocument.body || active === active.ownerDocument.documentElement) return start;
  if (active === end) return start;
  if (order.includes(active as HTMLElement)) return null;
  // A focused element that Tab does not reach (a tabindex of -1, a control disabled while it had
  // the focus) steps to the next reachable one in document order; with none there, it would leave.
  const beyond = backward ? order.some((element) => follows(element, active)) : order.some((element) => follows(active, element));
  return beyond ? null : start;
}

// Tab and Alt+Tab (with or without Shift) step the focus in WebKit; Ctrl, Meta and AltGraph leave
// the key to others, and a key that the page already took is not the web view's to move.
// WebKitGTK names Shift+Tab's key (GDK's ISO_Left_Tab) "Unidentified"; its key code stays the Tab's.
function stepsFocus(event: KeyboardEvent): boolean {
  return (
    (event.key === "Tab" || event.keyCode === 9) &&
    !event.defaultPrevented &&
    !event.isComposing &&
    !event.ctrlKey &&
    !event.metaKey &&
    !event.getModifierState("AltGraph")
  );
}

export function installFocusCycle(target: Document = document): () => void {
  const onKeyDown = (event: KeyboardEvent) => {
    if (!stepsFocus(event)) return;
    const order = tabOrder(target);
    const active = target.activeElement;
    // With nothing the key can reach, the page still keeps it rather than hand the focus out.
    if (order.length === 0) {
      event.preventDefault();
      return;
    }
    const next = wrapTarget(order, active, event.shiftKey);
    if (next === null) return;
    event.preventDefault();
    next.focus();
  };
  // Bubbling to the window: a control that handles Tab itself has had its turn first.
  const view = target.defaultView ?? window;
  view.addEventListener("keydown", onKeyDown);
  return () => view.removeEventListener("keydown", onKeyDown);
}

export function useFocusCycle(): void {
  useEffect(() => installFocusCycle(), []);
}
