import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { toast } from "sonner";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFocusCycle } from "../lib/focusCycle";
import { ToastHost } from "./ToastHost";

// The host where the application has it, before the page's controls, with the page's focus
// guards around everything: sonner notes the guard that a Tab past the last control passes
// through, which is where its own focus return went wrong.
function Page() {
  return (
    <>
      <ToastHost />
      <button type="button">first</button>
      <button type="button">last</button>
    </>
  );
}

const control = (name: string) => screen.getByRole("button", { name });
const guard = (edge: "start" | "end") => document.querySelector<HTMLElement>(`[data-focus-guard="${edge}"]`)!;
const shownToast = () => document.querySelector<HTMLElement>("[data-sonner-toast]");
const closeButton = () => screen.getByRole("button", { name: "Close toast" });

// The web view's Tab as jsdom cannot take it: the keydown, then the focus onto what its step
// reaches, within the same task; React renders what the move changed before the task ends, as it
// does for the web view's own events. A focus that a focusout handler gives while the step leaves
// an element wins in WebKit, which then drops its own step, where jsdom would go on with it.
function tab(from: HTMLElement, reaches: HTMLElement, shiftKey = false) {
  let depth = 0;
  let left: EventTarget | null = null;
  let taken: HTMLElement | null = null;
  const onLeave = (event: FocusEvent) => {
    if (depth === 0) left = event.target;
    depth += 1;
  };
  const onLeft = () => {
    depth -= 1;
    const active = document.activeElement as HTMLElement | null;
    if (depth === 0 && taken === null && active !== null && active !== document.body && active !== left) taken = active;
  };
  document.addEventListener("focusout", onLeave, true);
  window.addEventListener("focusout", onLeft);
  try {
    act(() => {
      fireEvent.keyDown(from, { key: "Tab", shiftKey });
      reaches.focus();
    });
  } finally {
    document.removeEventListener("focusout", onLeave, true);
    window.removeEventListener("focusout", onLeft);
  }
  if (taken !== null) act(() => taken!.focus());
}

// Shows a toast and waits for it; sonner adds toasts in a task of its own.
async function show(duration: number): Promise<HTMLElement> {
  act(() => {
    toast.success("Snapshot uploaded successfully!", { duration });
  });
  await waitFor(() => expect(shownToast()).not.toBeNull());
  return shownToast()!;
}

// Tab past the last control: the end guard, which passes the focus on to the first stop, the toast.
async function tabIntoToast(duration: number): Promise<HTMLElement> {
  const item = await show(duration);
  control("last").focus();
  tab(control("last"), guard("end"));
  expect(document.activeElement).toBe(item);
  return item;
}

const pause = (ms: number) => act(() => new Promise((resolve) => setTimeout(resolve, ms)));

let uninstall: () => void = () => {};
beforeEach(() => {
  render(<Page />);
  uninstall = installFocusCycle();
});
afterEach(() => uninstall());

describe("the toasts and the focus", () => {
  it("lets Tab and Shift+Tab through a toast's stops once each, as through any control", async () => {
    const item = await tabIntoToast(10_000);
    tab(item, closeButton());
    tab(closeButton(), control("first"));
    expect(document.activeElement).toBe(control("first"));
    tab(control("first"), closeButton(), true);
    tab(closeButton(), item, true);
    tab(item, guard("start"), true);
    expect(document.activeElement).toBe(control("last"));
  });

  it("keeps a toast that holds the focus past its display time, and lets it go once the focus leaves", async () => {
    const item = await tabIntoToast(1_000);
    tab(item, closeButton());
    await pause(3_000);
    expect(item).toBeInTheDocument();
    expect(item).toHaveAttribute("data-removed", "false");
    tab(closeButton(), control("first"));
    await waitFor(() => expect(item).not.toBeInTheDocument());
    expect(document.activeElement).toBe(control("first"));
  });

  it("gives the focus back to the control left for the toast when the focused toast closes", async () => {
    const item = await tabIntoToast(10_000);
    tab(item, closeButton());
    fireEvent.click(closeButton());
    // Back at once, while the toast leaves, not on the guard that Tab passed through.
    await waitFor(() => expect(document.activeElement).toBe(control("last")));
    expect(item).toBeInTheDocument();
    await waitFor(() => expect(item).not.toBeInTheDocument());
    expect(document.activeElement).toBe(control("last"));
  });

  // sonner puts the focus back where it noted it came from when its list goes, once the list
  // renders again: at the next toast.
  it("moves no focus when a toast goes, or the next one comes, while the focus is elsewhere", async () => {
    const item = await tabIntoToast(1_000);
    tab(item, closeButton());
    tab(closeButton(), control("first"));
    await waitFor(() => expect(item).not.toBeInTheDocument());
    expect(document.activeElement).toBe(control("first"));
    await show(10_000);
    await pause(100);
    expect(document.activeElement).toBe(control("first"));
  });
});
