import { useLayoutEffect, type RefObject } from "react";

// The signed-in screens scroll in the layout's main area; the document itself never scrolls. For
// the keys that scroll a page, WebKit scrolls the focused node's scrollable ancestors, and a focus
// in the sidebar, or none at all, has none: those keys would do nothing, and a keyboard-only user
// could not read past the window's height. So the page scrolls the main area itself for them, by a
// browser's amounts, wherever the focus is outside a field. From inside the main area the web view
// already scrolls it, and the key is left to it: scrolling there too would scroll twice.

// A browser's step for an arrow key, and the part of a page that a page key keeps in view.
export const lineStep = 40;

// Where a key takes the area: by an amount, or to one of its ends.
export type ScrollMove = { by: number } | { to: "start" | "end" };

// Input types that act as buttons: Space presses them, and the other keys are not theirs.
const buttonInputs = new Set(["button", "submit", "reset", "image", "checkbox", "radio", "file", "color"]);
const editable = "[contenteditable]:not([contenteditable='false'])";
const fieldRoles = new Set(["textbox", "searchbox", "combobox", "spinbutton", "slider", "listbox"]);
const buttonRoles = new Set(["button", "checkbox", "switch", "radio", "menuitem", "menuitemcheckbox", "menuitemradio", "tab", "option"]);

// Whether the focused ELEMENT uses KEY itself: fields use every key here (a caret or a value moves),
// controls that a press acts on use Space, and a radio button moves its group's choice with arrows.
export function takesKey(element: Element, key: string): boolean {
  if ((element instanceof HTMLElement && element.isContentEditable) || element.closest(editable) !== null) return true;
  const role = element.getAttribute("role");
  if (role !== null && fieldRoles.has(role)) return true;
  if (element instanceof HTMLTextAreaElement || element instanceof HTMLSelectElement) return true;
  if (element instanceof HTMLInputElement) {
    if (!buttonInputs.has(element.type)) return true;
    if (element.type === "radio" && key.startsWith("Arrow")) return true;
    return key === " ";
  }
  if (element instanceof HTMLButtonElement || element.tagName === "SUMMARY") return key === " ";
  return role !== null && buttonRoles.has(role) && key === " ";
}

// The page step of WebKit's scroll bars: most of the area, overlapping the last page by at most a
// line, so that the line at the fold stays readable.
export function pageStep(area: HTMLElement): number {
  const height = area.clientHeight;
  return Math.max(1, height * 0.8, height - lineStep);
}

function keyMove(event: KeyboardEvent, area: HTMLElement): ScrollMove | null {
  // Shift with another key extends a selection in WebKit; only Space means something else with it.
  if (event.shiftKey && event.key !== " ") return null;
  switch (event.key) {
    case "ArrowDown":
      return { by: lineStep };
    case "ArrowUp":
      return { by: -lineStep };
    case "PageDown":
      return { by: pageStep(area) };
    case "PageUp":
      return { by: -pageStep(area) };
    case " ":
      return { by: event.shiftKey ? -pageStep(area) : pageStep(area) };
    case "Home":
      return { to: "start" };
    case "End":
      return { to: "end" };
    default:
      return null;
  }
}

// How the page scrolls AREA for EVENT, or null where the key is not the page's to scroll with: a
// key with Ctrl, Alt or Meta, one already taken, one that the focused control uses, and any key
// whose focus is inside the area, which the web view scrolls from there itself.
export function scrollMove(event: KeyboardEvent, area: HTMLElement): ScrollMove | null {
  if (event.defaultPrevented || event.isComposing || event.ctrlKey || event.altKey || event.metaKey) return null;
  if (event.getModifierState("AltGraph")) return null;
  const move = keyMove(event, area);
  if (move === null) return null;
  const target = event.target instanceof Element ? event.target : null;
  if (target !== null && area.contains(target)) return null;
  if (target !== null && takesKey(target, event.key)) return null;
  return move;
}

function apply(area: HTMLElement, move: ScrollMove): void {
  const end = Math.max(0, area.scrollHeight - area.clientHeight);
  const top = "to" in move ? (move.to === "start" ? 0 : end) : area.scrollTop + move.by;
  area.scrollTop = Math.min(end, Math.max(0, top));
}

// Scrolls the area that AREA answers (none: nothing is done) for the page's keys, from a keydown
// listener on the window; answers the function that removes it.
export function installScrollKeys(area: () => HTMLElement | null, view: Window = window): () => void {
  const onKeyDown = (event: KeyboardEvent) => {
    const element = area();
    if (element === null) return;
    const move = scrollMove(event, element);
    if (move === null) return;
    // The web view's own handling of the key would scroll nothing, or the same area a second time.
    event.preventDefault();
    apply(element, move);
  };
  // Bubbling to the window: a control that handles one of these keys itself has had its turn first.
  view.addEventListener("keydown", onKeyDown);
  return () => view.removeEventListener("keydown", onKeyDown);
}

// In place from the layout's first frame: a key pressed as soon as the screen shows is not lost.
export function useScrollKeys(area: RefObject<HTMLElement | null>): void {
  useLayoutEffect(() => installScrollKeys(() => area.current), [area]);
}
