import { fireEvent } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFocusCycle, tabOrder } from "./focusCycle";

// Controls that Tab skips sit at both ends, so that a wrap which counted one of them would land on
// it, or would not happen at all.
// Plain text before, between and after the controls is where a click leaves nothing focused.
const page = `
  <h1 id="text-before">a title</h1>
  <button id="hidden-first" hidden>hidden</button>
  <div tabindex="-1" id="note-before">a note</div>
  <input id="email" />
  <p id="text-between">between</p>
  <button id="middle"><span id="middle-label">middle</span></button>
  <a id="link" href="/register"><span id="link-label">Register</span></a>
  <button id="disabled" disabled>disabled</button>
  <div style="display: none"><button>not drawn</button></div>
  <div tabindex="-1" id="note-after">a note</div>
  <h2 id="text-after">the end</h2>
`;

type Press = { key?: string; keyCode?: number; shiftKey?: boolean; altKey?: boolean; ctrlKey?: boolean; metaKey?: boolean };
// `click` is pressed first (the place the web view steps from when nothing is focused), with the
// focus on `before` until then; `then` changes the page between the click and the key.
type Then = "remove the control clicked" | "focus middle, then blur it";
type Case = { name: string; before?: string; click?: string; then?: Then; from: string | null; press: Press; to: string | null };

// `to` is where the page puts the focus, or null where the key is left to the web view.
const cases: Case[] = [
  { name: "Tab on the last control goes to the first", from: "link", press: {}, to: "email" },
  { name: "Shift+Tab on the first control goes to the last", from: "email", press: { shiftKey: true }, to: "link" },
  // As WebKitGTK reports Shift+Tab: GDK's ISO_Left_Tab, a key it cannot name.
  {
    name: "Shift+Tab as WebKitGTK reports it, on the first control, goes to the last",
    from: "email",
    press: { key: "Unidentified", keyCode: 9, shiftKey: true },
    to: "link",
  },
  { name: "another unnamed key on the last control is left alone", from: "link", press: { key: "Unidentified", keyCode: 0 }, to: null },
  { name: "Tab in the middle is the web view's", from: "middle", press: {}, to: null },
  { name: "Shift+Tab in the middle is the web view's", from: "middle", press: { shiftKey: true }, to: null },
  { name: "Tab on the first control is the web view's", from: "email", press: {}, to: null },
  { name: "Shift+Tab on the last control is the web view's", from: "link", press: { shiftKey: true }, to: null },
  { name: "Tab with nothing focused goes to the first", from: null, press: {}, to: "email" },
  { name: "Shift+Tab with nothing focused goes to the last", from: null, press: { shiftKey: true }, to: "link" },
  // WebKit steps the focus on Alt+Tab as on Tab, and off the page's end the same way.
  { name: "Alt+Tab on the last control goes to the first", from: "link", press: { altKey: true }, to: "email" },
  { name: "Alt+Shift+Tab on the first goes to the last", from: "email", press: { altKey: true, shiftKey: true }, to: "link" },
  { name: "Ctrl+Tab on the last control is left alone", from: "link", press: { ctrlKey: true }, to: null },
  { name: "Ctrl+Shift+Tab on the first is left alone", from: "email", press: { ctrlKey: true, shiftKey: true }, to: null },
  { name: "Meta+Tab on the last control is left alone", from: "link", press: { metaKey: true }, to: null },
  { name: "another key on the last control is left alone", from: "link", press: { key: "Enter" }, to: null },
  // A focused element that Tab does not reach steps from where it is in the document.
  { name: "Tab from an unreachable element after the last goes to the first", from: "note-after", press: {}, to: "email" },
  { name: "Shift+Tab from it is the web view's", from: "note-after", press: { shiftKey: true }, to: null },
  { name: "Shift+Tab from an unreachable element before the first goes to the last", from: "note-before", press: { shiftKey: true }, to: "link" },
  { name: "Tab from it is the web view's", from: "note-before", press: {}, to: null },
  // With nothing focused, the web view steps from the place last clicked.
  { name: "Tab after a click before every control is the web view's", click: "text-before", from: null, press: {}, to: null },
  { name: "Shift+Tab after a click before every control goes to the last", click: "text-before", from: null, press: { shiftKey: true }, to: "link" },
  { name: "Tab after a click between controls is the web view's", click: "text-between", from: null, press: {}, to: null },
  { name: "Shift+Tab after a click between controls is the web view's", click: "text-between", from: null, press: { shiftKey: true }, to: null },
  {
    name: "Shift+Tab as WebKitGTK reports it after a click between controls is the web view's",
    click: "text-between",
    from: null,
    press: { key: "Unidentified", keyCode: 9, shiftKey: true },
    to: null,
  },
  { name: "Tab after a click past the last control goes to the first", click: "text-after", from: null, press: {}, to: "email" },
  { name: "Shift+Tab after a click past the last control is the web view's", click: "text-after", from: null, press: { shiftKey: true }, to: null },
  // The click takes the focus off the control that had it; the place is still the click's.
  { name: "Tab after a click that took the focus off the last control is the web view's", before: "link", click: "text-between", from: null, press: {}, to: null },
  // A click on a control focuses it: the step is the focused control's, wherever in it the click was.
  { name: "Tab on the last control, clicked in its text, goes to the first", click: "link-label", from: "link", press: {}, to: "email" },
  { name: "Tab on a control clicked in its text is the web view's", click: "middle-label", from: "middle", press: {}, to: null },
  // A place that has left the document (a button that took the focus and led to another screen)
  // is the document's start again.
  { name: "Tab after a click on something since removed goes to the first", click: "middle-label", then: "remove the control clicked", from: null, press: {}, to: "email" },
  { name: "Shift+Tab after a click on something since removed goes to the last", click: "middle-label", then: "remove the control clicked", from: null, press: { shiftKey: true }, to: "link" },
  // A focus lost to nothing (a script's blur) puts the web view's step back at the document's start.
  { name: "Tab after a focus blurred back to the page goes to the first", click: "text-between", then: "focus middle, then blur it", from: null, press: {}, to: "email" },
];

let uninstall: () => void = () => {};
beforeEach(() => {
  uninstall = installFocusCycle();
});
afterEach(() => {
  uninstall();
  document.body.innerHTML = "";
});

const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

// A press as the web view makes it: the mousedown, then (in the same task) the focus onto the
// control pressed or off to nothing; the release and the click in a task of their own.
async function click(id: string, then?: Then): Promise<void> {
  const clicked = document.getElementById(id)!;
  if (fireEvent.mouseDown(clicked)) {
    const control = clicked.closest<HTMLElement>("button, a[href], input, [tabindex]");
    if (control !== null) control.focus();
    else (document.activeElement as HTMLElement | null)?.blur();
  }
  await nextTask();
  fireEvent.mouseUp(clicked);
  fireEvent.click(clicked);
  if (then === "remove the control clicked") clicked.closest("button")!.remove();
  if (then === "focus middle, then blur it") {
    document.getElementById("middle")!.focus();
    document.getElementById("middle")!.blur();
  }
}

function press(from: string | null, { key = "Tab", ...modifiers }: Press): boolean {
  const target = from === null ? document.body : document.getElementById(from)!;
  if (from !== null) target.focus();
  expect(document.activeElement).toBe(target);
  return fireEvent.keyDown(target, { key, ...modifiers });
}

describe("the focus cycle", () => {
  it.each(cases)("$name", async ({ before, click: clicked, then, from, press: keys, to }) => {
    document.body.innerHTML = page;
    if (before !== undefined) document.getElementById(before)!.focus();
    if (clicked !== undefined) await click(clicked, then);
    await nextTask();
    const leftToTheWebView = press(from, keys);
    if (to === null) {
      expect(leftToTheWebView).toBe(true);
      expect(document.activeElement).toBe(from === null ? document.body : document.getElementById(from));
    } else {
      expect(leftToTheWebView).toBe(false);
      expect(document.activeElement).toBe(document.getElementById(to));
    }
  });

  // What Tab does not reach does not count as the page's end: each of these after the last
  // control leaves the wrap in place; a control that Tab does reach moves the end onto itself.
  it.each([
    ["a disabled button", `<button disabled>x</button>`, true],
    ["a control in a disabled fieldset", `<fieldset disabled><input /></fieldset>`, true],
    ["a hidden button", `<button hidden>x</button>`, true],
    ["a button in a hidden block", `<div hidden><button>x</button></div>`, true],
    ["a button in a block not drawn", `<div style="display: none"><button>x</button></div>`, true],
    ["an invisible button", `<button style="visibility: hidden">x</button>`, true],
    ["a button in an inert block", `<div inert><button>x</button></div>`, true],
    ["a link without an address", `<a>x</a>`, true],
    ["a hidden input", `<input type="hidden" />`, true],
    ["a block with tabindex -1", `<div tabindex="-1">x</div>`, true],
    ["a block with tabindex 0", `<div tabindex="0">x</div>`, false],
    ["a select", `<select><option>x</option></select>`, false],
    ["a textarea", `<textarea></textarea>`, false],
  ])("skips %s after the last control: %s", (_, trailing, skipped) => {
    document.body.innerHTML = `<input id="first" /><button id="last">last</button>${trailing}`;
    const leftToTheWebView = press("last", {});
    expect(leftToTheWebView).toBe(!skipped);
    expect(document.activeElement).toBe(document.getElementById(skipped ? "first" : "last"));
  });

  it("follows the browser's order: positive tab indexes first", () => {
    document.body.innerHTML = `<button id="a">a</button><button id="b" tabindex="2">b</button><button id="c" tabindex="1">c</button>`;
    expect(tabOrder().map((element) => element.id)).toEqual(["c", "b", "a"]);
    expect(press("a", {})).toBe(false);
    expect(document.activeElement).toBe(document.getElementById("c"));
  });

  it("leaves a Tab that the page already took alone", () => {
    document.body.innerHTML = page;
    const link = document.getElementById("link")!;
    link.addEventListener("keydown", (event) => event.preventDefault());
    press("link", {});
    expect(document.activeElement).toBe(link);
  });

  it("stops when it is uninstalled", () => {
    document.body.innerHTML = page;
    uninstall();
    expect(press("link", {})).toBe(true);
    expect(document.activeElement).toBe(document.getElementById("link"));
  });
});
