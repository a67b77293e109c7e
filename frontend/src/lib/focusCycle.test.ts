import { fireEvent } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFocusCycle, tabOrder } from "./focusCycle";

// Controls that Tab skips sit at both ends, so that a guard which counted one of them would pass
// the focus to it.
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

const guard = (edge: "start" | "end") => document.querySelector<HTMLElement>(`[data-focus-guard="${edge}"]`)!;

type Press = { key?: string; keyCode?: number; shiftKey?: boolean; altKey?: boolean; ctrlKey?: boolean };

// The web view's step as jsdom cannot take it: the keydown on the focused element (or the page),
// then, unless the page prevented it and within the same task, the focus onto the element that
// WebKit's own step reaches. Answers whether the key was left to the web view.
function step(from: string | null, press: Press, reaches: HTMLElement | null): boolean {
  const target = from === null ? document.body : document.getElementById(from)!;
  if (from !== null) target.focus();
  const { key = "Tab", ...modifiers } = press;
  const left = fireEvent.keyDown(target, { key, ...modifiers });
  if (left && reaches !== null) reaches.focus();
  return left;
}

type Case = { name: string; from: string | null; press: Press; reaches: "start" | "end" | "middle"; to: string };

// `reaches` is where the web view's own step goes; `to` is where the focus ends.
const cases: Case[] = [
  { name: "Tab past the last control comes round to the first", from: "link", press: {}, reaches: "end", to: "email" },
  { name: "Shift+Tab before the first control comes round to the last", from: "email", press: { shiftKey: true }, reaches: "start", to: "link" },
  // As WebKitGTK reports Shift+Tab: GDK's ISO_Left_Tab, a key it cannot name.
  {
    name: "Shift+Tab as WebKitGTK reports it comes round to the last",
    from: "email",
    press: { key: "Unidentified", keyCode: 9, shiftKey: true },
    reaches: "start",
    to: "link",
  },
  // With nothing focused, the web view steps from its own starting point: the document's start, a
  // place clicked, where a removed control stood. Whatever that was, a guard reached forward
  // passes on to the first control and one reached backward to the last.
  { name: "Tab from the document's start enters at the first", from: null, press: {}, reaches: "start", to: "email" },
  { name: "Shift+Tab from the document's end enters at the last", from: null, press: { shiftKey: true }, reaches: "end", to: "link" },
  { name: "Shift+Tab from a place before every control comes round to the last", from: null, press: { shiftKey: true }, reaches: "start", to: "link" },
  { name: "Tab from a place after every control comes round to the first", from: null, press: {}, reaches: "end", to: "email" },
  { name: "Alt+Tab past the last control comes round to the first", from: "link", press: { altKey: true }, reaches: "end", to: "email" },
  { name: "a step within the page is the web view's alone", from: "email", press: {}, reaches: "middle", to: "middle" },
  { name: "a step back within the page is the web view's alone", from: "link", press: { shiftKey: true }, reaches: "middle", to: "middle" },
];

let uninstall: () => void = () => {};
beforeEach(() => {
  document.body.innerHTML = page;
  uninstall = installFocusCycle();
});
afterEach(() => {
  uninstall();
  document.body.innerHTML = "";
});

const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("the focus cycle", () => {
  it("puts its guards outside everything else of the page", () => {
    expect(document.body.firstElementChild).toBe(guard("start"));
    expect(document.body.lastElementChild).toBe(guard("end"));
    expect(tabOrder().map((element) => element.id)).toEqual(["email", "middle", "link"]);
  });

  it.each(cases)("$name", ({ from, press, reaches, to }) => {
    const reached = reaches === "middle" ? document.getElementById("middle")! : guard(reaches);
    // Every Tab is left to the web view: the page never moves the focus in its place.
    expect(step(from, press, reached)).toBe(true);
    expect(document.activeElement).toBe(document.getElementById(to));
  });

  // A guard focused by no key (a script, an assistive tool) passes the focus on into the page from
  // its own end, also in a task after a key whose step went elsewhere.
  it.each([
    ["start", "email"],
    ["end", "link"],
  ] as const)("passes a focus that no key brought from the %s guard to %s", async (edge, to) => {
    step("email", { shiftKey: edge === "start" }, document.getElementById("middle"));
    await nextTask();
    guard(edge).focus();
    expect(document.activeElement).toBe(document.getElementById(to));
  });

  // What Tab does not reach is not the page's end: a guard passes the focus over each of these.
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
  ])("Shift+Tab round from the first control skips %s at the end: %s", (_, trailing, skipped) => {
    for (const element of Array.from(document.body.children)) if (!element.hasAttribute("data-focus-guard")) element.remove();
    guard("end").insertAdjacentHTML("beforebegin", `<input id="first" /><button id="last">last</button><div id="trailing">${trailing}</div>`);
    step("first", { shiftKey: true }, guard("start"));
    if (skipped) expect(document.activeElement).toBe(document.getElementById("last"));
    else expect(document.activeElement!.closest("#trailing")).not.toBeNull();
  });

  it("follows the browser's order: positive tab indexes first", () => {
    document.body.insertAdjacentHTML("afterbegin", `<button id="b" tabindex="2">b</button><button id="c" tabindex="1">c</button>`);
    expect(tabOrder().map((element) => element.id)).toEqual(["c", "b", "email", "middle", "link"]);
    step("link", {}, guard("end"));
    expect(document.activeElement).toBe(document.getElementById("c"));
  });

  // After a click on a control's text, WebKit's Shift+Tab starts inside the control and finds the
  // control itself: the focus stays, and the page takes the step back in a task after the key.
  // `reaches` null is a step that leaves the focus in place. A step that went elsewhere, a key
  // that the page prevented and a Tab are the web view's.
  it.each([
    { name: "a Shift+Tab that stays on a control goes to the one before", from: "link", press: { shiftKey: true }, reaches: null, to: "middle" },
    {
      name: "a Shift+Tab that stays on the first control comes round to the last",
      from: "email",
      press: { key: "Unidentified", keyCode: 9, shiftKey: true },
      reaches: null,
      to: "link",
    },
    { name: "a Shift+Tab that moved the focus is left where it went", from: "link", press: { shiftKey: true }, reaches: "email", to: "email" },
    { name: "a Shift+Tab that the page prevented is left alone", from: "link", press: { shiftKey: true }, reaches: null, to: "link", prevented: true },
    { name: "a Tab that stays on a control is left alone", from: "middle", press: {}, reaches: null, to: "middle" },
  ] as const)("$name", async ({ from, press, reaches, to, ...rest }) => {
    if ("prevented" in rest) document.getElementById(from)!.addEventListener("keydown", (event) => event.preventDefault());
    step(from, press, reaches === null ? null : document.getElementById(reaches));
    await nextTask();
    expect(document.activeElement).toBe(document.getElementById(to));
  });

  // A guard that kept the focus while the page had no control lets the page's controls have it
  // once there are some again, from either end.
  it.each([
    ["Tab", "end", false, "first"],
    ["Shift+Tab", "end", true, "last"],
    ["Tab", "start", false, "first"],
    ["Shift+Tab", "start", true, "last"],
  ] as const)("%s on the %s guard that kept the focus reaches the page's %s control once there is one", (_, edge, shiftKey, to) => {
    for (const id of ["email", "middle", "link"]) document.getElementById(id)!.remove();
    guard(edge).focus();
    expect(document.activeElement).toBe(guard(edge));
    guard("end").insertAdjacentHTML("beforebegin", `<button id="first">first</button><button id="last">last</button>`);
    // The page takes the step: the web view's own would go on from where the page put the focus.
    expect(fireEvent.keyDown(guard(edge), { key: "Tab", shiftKey })).toBe(false);
    expect(document.activeElement).toBe(document.getElementById(to));
  });

  it("keeps Tab on a guard when nothing else takes the focus", () => {
    for (const id of ["email", "middle", "link"]) document.getElementById(id)!.remove();
    guard("end").focus();
    expect(document.activeElement).toBe(guard("end"));
    expect(fireEvent.keyDown(guard("end"), { key: "Tab" })).toBe(false);
    expect(fireEvent.keyDown(guard("end"), { key: "Tab", shiftKey: true })).toBe(false);
  });

  it("takes its guards away when it is uninstalled", () => {
    uninstall();
    expect(document.querySelector("[data-focus-guard]")).toBeNull();
    uninstall = () => {};
  });
});
