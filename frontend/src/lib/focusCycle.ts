import { useEffect } from "react";

// The web view moves the focus off the page's end on Tab: WebKitGTK hands it to the GTK widgets
// around the page, and the only one that takes it is a hidden text view inside the web view, which
// swallows every key from then on (Tab, Shift+Tab, typing) until a click. So the page wraps the
// focus itself, as a browser tab's focus cycles, whenever a Tab would otherwise leave it; every
// other Tab is the web view's own, in its own order.
//
// With nothing focused, the web view steps from the place last clicked (its sequential focus
// navigation starting point): a Tab after a click on a heading goes to the control after the
// heading. The page keeps that place too, so that it steps in only where that step would leave.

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

// Whether `other` comes after `node` in document order, its descendants included: where a step
// forward from `node` looks first.
function follows(node: Node, other: Node): boolean {
  return (node.compareDocumentPosition(other) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
}

function isPageItself(node: Node): boolean {
  return node === node.ownerDocument?.body || node === node.ownerDocument?.documentElement;
}

// The control that a Tab (or, backward, a Shift+Tab) must go to because the web view's own step
// would leave the page, or null when the web view's step stays in it. The step starts at `from`:
// the focused element or, with nothing focused, the place last clicked; null (or the page itself)
// is the document's start, from which the web view's step leaves at once.
export function wrapTarget(order: HTMLElement[], from: Node | null, backward: boolean): HTMLElement | null {
  if (order.length === 0) return null;
  const first = order[0];
  const last = order[order.length - 1];
  const start = backward ? last : first;
  const end = backward ? first : last;
  if (from === null || isPageItself(from)) return start;
  if (from === end) return start;
  if (order.includes(from as HTMLElement)) return null;
  // A place that Tab does not reach (a heading clicked, a tabindex of -1, a control disabled while
  // it had the focus) steps to the next reachable control in document order; with none there, the
  // step would leave.
  const beyond = backward ? order.some((element) => follows(element, from)) : order.some((element) => follows(from, element));
  return beyond ? null : start;
}

// The node that a press at the event's point lands on: the text under it where that is one of the
// target's own texts, since a step from the text skips the controls before it in the same block.
function pressedNode(event: MouseEvent): Node {
  const target = event.target as Node;
  const document = target.ownerDocument;
  if (document === null) return target;
  for (const child of Array.from(target.childNodes)) {
    if (child.nodeType !== Node.TEXT_NODE) continue;
    const range = document.createRange();
    range.selectNodeContents(child);
    // jsdom lays nothing out and has no boxes for a range.
    if (typeof range.getClientRects !== "function") return target;
    for (const box of Array.from(range.getClientRects())) {
      if (event.clientX >= box.left && event.clientX <= box.right && event.clientY >= box.top && event.clientY <= box.bottom) return child;
    }
  }
  return target;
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
  const view = target.defaultView ?? window;
  // The web view's starting point as the page last saw it move: the place pressed, then each
  // element focused; a focus lost to nothing (a script's blur) puts it back at the document's start.
  let point: Node | null = null;
  // A press moves the focus (onto the control pressed, or off to nothing) after its mousedown,
  // within the same task; the point it set stays the press's.
  let pressing = false;

  const onMouseDown = (event: MouseEvent) => {
    point = pressedNode(event);
    pressing = true;
    view.setTimeout(() => {
      pressing = false;
    }, 0);
  };
  const onFocusIn = (event: FocusEvent) => {
    if (event.target instanceof view.Node && !pressing) point = event.target;
  };
  const onFocusOut = (event: FocusEvent) => {
    if (event.relatedTarget === null && !pressing) point = null;
  };
  const onKeyDown = (event: KeyboardEvent) => {
    if (!stepsFocus(event)) return;
    const order = tabOrder(target);
    const active = target.activeElement;
    // With nothing the key can reach, the page still keeps it rather than hand the focus out.
    if (order.length === 0) {
      event.preventDefault();
      return;
    }
    // A point taken out of the document since (the screen it was on has gone) counts as the
    // document's start, as the web view's own does once the focused control is removed.
    const nothingFocused = active === null || isPageItself(active);
    const from = nothingFocused ? (point?.isConnected ? point : null) : active;
    const next = wrapTarget(order, from, event.shiftKey);
    if (next === null) return;
    event.preventDefault();
    next.focus();
  };
  // Capture: the press's place is known before any handler of the page can stop the event.
  target.addEventListener("mousedown", onMouseDown, true);
  target.addEventListener("focusin", onFocusIn, true);
  target.addEventListener("focusout", onFocusOut, true);
  // Bubbling to the window: a control that handles Tab itself has had its turn first.
  view.addEventListener("keydown", onKeyDown);
  return () => {
    target.removeEventListener("mousedown", onMouseDown, true);
    target.removeEventListener("focusin", onFocusIn, true);
    target.removeEventListener("focusout", onFocusOut, true);
    view.removeEventListener("keydown", onKeyDown);
  };
}

export function useFocusCycle(): void {
  useEffect(() => installFocusCycle(), []);
}
