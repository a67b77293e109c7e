import { fireEvent } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFocusCycle, tabOrder } from "./focusCycle";

// Controls that Tab skips sit at both ends, so that a wrap which counted one of them would land on
// it, or would not happen at all.
const page = `
  <button id="hidden-first" hidden>hidden</button>
  <div tabindex="-1" id="note-before">a note</div>
  <input id="email" />
  <button id="middle">middle</button>
  <a id="link" href="/register">Register</a>
  <button id="disabled" disabled>disabled</button>
  <div style="display: none"><button>not drawn</button></div>
  <div tabindex="-1" id="note-after">a note</div>
`;

type Press = { key?: string; keyCode?: number; shiftKey?: boolean; altKey?: boolean; ctrlKey?: boolean; metaKey?: boolean };
type Case = { name: string; from: string | null; press: Press; to: string | null };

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
];

let uninstall: () => void = () => {};
beforeEach(() => {
  uninstall = installFocusCycle();
});
afterEach(() => {
  uninstall();
  document.body.innerHTML = "";
});

function press(from: string | null, { key = "Tab", ...modifiers }: Press): boolean {
  const target = from === null ? document.body : document.getElementById(from)!;
  if (from !== null) target.focus();
  expect(document.activeElement).toBe(target);
  return fireEvent.keyDown(target, { key, ...modifiers });
}

describe("the focus cycle", () => {
  it.each(cases)("$name", ({ from, press: keys, to }) => {
    document.body.innerHTML = page;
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
