import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { Button } from "./Button";

// A busy button beside another control and a line of text.
function Screen({ busy, other = true }: { busy: boolean; other?: boolean }) {
  return (
    <div>
      <p>Some text</p>
      <Button disabled={busy}>Log in</Button>
      {other && <button type="button">Register</button>}
    </div>
  );
}

// The web view takes the focus off a disabled control at its next rendering update, after the
// commit, with the control's blur; jsdom leaves it there, and blurs no control that is disabled.
function dropFocus(button: HTMLButtonElement) {
  if (document.activeElement !== button) return;
  button.disabled = false;
  button.blur();
  button.disabled = true;
}

interface Case {
  name: string;
  // How the button was focused before it was disabled: by a key (its ring shows), by a click (no
  // ring), or not at all.
  focus: "key" | "click" | null;
  // What the user does while it is disabled.
  meanwhile?: () => void;
  // Where the focus is once it is enabled again, and with which ring when on the button.
  expected: "the button" | "nothing";
  ring?: boolean;
}

const cases: Case[] = [
  { name: "focused by a key, it gets the focus back with its ring", focus: "key", expected: "the button", ring: true },
  { name: "focused by a click, it gets the focus back without a ring", focus: "click", expected: "the button", ring: false },
  { name: "not focused, it takes no focus", focus: null, expected: "nothing" },
  {
    name: "another control took the focus meanwhile and is gone: the focus is left where it went",
    focus: "key",
    meanwhile: () => screen.getByRole("button", { name: "Register" }).focus(),
    expected: "nothing",
  },
  {
    name: "a click elsewhere meanwhile: the focus is left where it went",
    focus: "key",
    meanwhile: () => fireEvent.pointerDown(screen.getByText("Some text")),
    expected: "nothing",
  },
];

describe("a button disabled while it works", () => {
  for (const { name, focus, meanwhile, expected, ring } of cases) {
    it(name, () => {
      const view = render(<Screen busy={false} />);
      const button = screen.getByRole<HTMLButtonElement>("button", { name: "Log in" });
      // jsdom matches :focus-visible wherever the focus is; the web view's ring follows the input.
      const matches = button.matches.bind(button);
      vi.spyOn(button, "matches").mockImplementation((selector) =>
        selector === ":focus-visible" ? document.activeElement === button && focus === "key" : matches(selector),
      );
      if (focus !== null) button.focus();
      view.rerender(<Screen busy={true} />);
      act(() => dropFocus(button));
      expect(document.activeElement).toBe(document.body);
      act(() => meanwhile?.());
      const focusCalls = vi.spyOn(button, "focus");
      // The other control goes with the work's end, as a screen that the work changes may.
      view.rerender(<Screen busy={false} other={false} />);
      if (expected === "nothing") {
        expect(document.activeElement).toBe(document.body);
      } else {
        expect(document.activeElement).toBe(button);
        expect(focusCalls).toHaveBeenCalledWith(expect.objectContaining({ focusVisible: ring }));
      }
    });
  }
});
