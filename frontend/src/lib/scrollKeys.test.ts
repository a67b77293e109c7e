import { fireEvent, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { installHost } from "../test/host";
import { renderSignedIn } from "../test/render";

// The signed-in layout's main area, 500 px high over 2000 px of content, scrolled to 1000: a page
// step is then 460 px (the height less a line), and its end is at 1500.
const middle = 1000;
function giveMainGeometry(): HTMLElement {
  const main = document.querySelector("main");
  if (!main) throw new Error("no main area");
  let top = middle;
  Object.defineProperty(main, "clientHeight", { configurable: true, get: () => 500 });
  Object.defineProperty(main, "scrollHeight", { configurable: true, get: () => 2000 });
  Object.defineProperty(main, "scrollTop", { configurable: true, get: () => top, set: (value: number) => (top = value) });
  return main;
}

// Places for the focus outside the main area that are not the application's own (it has no field
// there), put into the sidebar beside its links.
const sidebarFixtures = `
  <input id="text-field" type="email" />
  <textarea id="text-area"></textarea>
  <select id="choice"><option>one</option><option>two</option></select>
  <div id="editable" contenteditable="true">notes</div>
  <input id="checkbox" type="checkbox" />
  <input id="radio" type="radio" name="pick" />
  <details><summary id="summary">more</summary>hidden</details>
`;

type Place = "nothing" | "sidebar link" | "Log out" | "main button" | "text field" | "text area" | "select" | "editable" | "checkbox" | "radio" | "summary";

function focus(place: Place): Element {
  const byId: Partial<Record<Place, string>> = {
    "text field": "text-field",
    "text area": "text-area",
    select: "choice",
    editable: "editable",
    checkbox: "checkbox",
    radio: "radio",
    summary: "summary",
  };
  let element: HTMLElement;
  if (place === "nothing") {
    (document.activeElement as HTMLElement | null)?.blur();
    return document.body;
  } else if (place === "sidebar link") element = screen.getByRole("link", { name: "Restore" });
  else if (place === "Log out") element = screen.getByRole("button", { name: "Log out" });
  else if (place === "main button") element = screen.getByRole("button", { name: "Scan Computer" });
  else element = document.getElementById(byId[place]!)!;
  element.focus();
  expect(document.activeElement).toBe(element);
  return element;
}

type Press = { key: string; shiftKey?: boolean; ctrlKey?: boolean; altKey?: boolean; metaKey?: boolean };
const space = { key: " " };

// `to` is where the main area is after the key, or null where the key is left alone.
const cases: Array<{ place: Place; press: Press; to: number | null }> = [
  // From the sidebar and from nowhere, where the web view would scroll nothing.
  { place: "sidebar link", press: { key: "PageDown" }, to: 1460 },
  { place: "sidebar link", press: { key: "PageUp" }, to: 540 },
  { place: "sidebar link", press: { key: "End" }, to: 1500 },
  { place: "sidebar link", press: { key: "Home" }, to: 0 },
  { place: "sidebar link", press: { key: "ArrowDown" }, to: 1040 },
  { place: "sidebar link", press: { key: "ArrowUp" }, to: 960 },
  { place: "sidebar link", press: space, to: 1460 },
  { place: "sidebar link", press: { ...space, shiftKey: true }, to: 540 },
  { place: "nothing", press: { key: "PageDown" }, to: 1460 },
  { place: "nothing", press: space, to: 1460 },
  { place: "nothing", press: { key: "End" }, to: 1500 },
  // A button takes Space, and leaves the other keys to the page.
  { place: "Log out", press: space, to: null },
  { place: "Log out", press: { key: "ArrowDown" }, to: 1040 },
  { place: "checkbox", press: space, to: null },
  { place: "checkbox", press: { key: "PageDown" }, to: 1460 },
  { place: "summary", press: space, to: null },
  { place: "summary", press: { key: "End" }, to: 1500 },
  // A radio button moves its group's choice with the arrows.
  { place: "radio", press: space, to: null },
  { place: "radio", press: { key: "ArrowDown" }, to: null },
  { place: "radio", press: { key: "PageDown" }, to: 1460 },
  // Fields take every one of these keys.
  ...(["text field", "text area", "select", "editable"] as const).flatMap((place) =>
    [{ key: "ArrowDown" }, { key: "End" }, { key: "PageUp" }, space].map((press) => ({ place, press, to: null })),
  ),
  // Inside the main area the web view scrolls it from the focused node itself.
  { place: "main button", press: { key: "PageDown" }, to: null },
  { place: "main button", press: { key: "ArrowDown" }, to: null },
  // Keys with Ctrl, Alt or Meta are others', and Shift with another key than Space extends a selection.
  { place: "sidebar link", press: { key: "End", ctrlKey: true }, to: null },
  { place: "sidebar link", press: { key: "ArrowDown", altKey: true }, to: null },
  { place: "sidebar link", press: { key: "ArrowDown", metaKey: true }, to: null },
  { place: "sidebar link", press: { key: "ArrowDown", shiftKey: true }, to: null },
  { place: "sidebar link", press: { key: "Enter" }, to: null },
];

function shown(press: Press): string {
  const modifiers = (["ctrlKey", "altKey", "metaKey", "shiftKey"] as const).filter((name) => press[name]).map((name) => name.replace("Key", "+"));
  return modifiers.join("") + (press.key === " " ? "Space" : press.key);
}

describe("the page's scroll keys in the signed-in layout", () => {
  let main: HTMLElement;

  beforeEach(async () => {
    installHost({ list_devices: () => [] });
    await renderSignedIn();
    document.querySelector("aside")!.insertAdjacentHTML("beforeend", sidebarFixtures);
    main = giveMainGeometry();
  });

  it.each(cases.map((c) => ({ ...c, name: `${shown(c.press)} on ${c.place}` })))("$name", ({ place, press, to }) => {
    const target = focus(place);
    const notPrevented = fireEvent.keyDown(target, press);
    expect({ scrollTop: main.scrollTop, prevented: !notPrevented }).toEqual(
      to === null ? { scrollTop: middle, prevented: false } : { scrollTop: to, prevented: true },
    );
  });

  it("leaves a key that a control has already taken", () => {
    const link = focus("sidebar link");
    link.addEventListener("keydown", (event) => event.preventDefault());
    fireEvent.keyDown(link, { key: "PageDown" });
    expect(main.scrollTop).toBe(middle);
  });

  it("stops at the area's ends", () => {
    const link = focus("sidebar link");
    main.scrollTop = 1480;
    fireEvent.keyDown(link, { key: "PageDown" });
    expect(main.scrollTop).toBe(1500);
    main.scrollTop = 20;
    fireEvent.keyDown(link, { key: "ArrowUp" });
    expect(main.scrollTop).toBe(0);
  });
});
