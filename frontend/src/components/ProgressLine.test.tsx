import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { RestoreProgress } from "../lib/types";
import { ProgressLine } from "./ProgressLine";

function payload(overrides: Partial<RestoreProgress>): RestoreProgress {
  return { step: "apps", message: "Installing Slack...", done: false, current: null, total: null, ...overrides };
}

describe("one progress line", () => {
  it.each([
    // name, payload, counts text, row colour, bar width (null: no bar)
    ["counts, not done", payload({ current: 2, total: 5 }), "[2/5]", "text-text", "40%"],
    ["counts, done", payload({ current: 2, total: 5, done: true }), "[2/5]", "text-success", null],
    ["start of the step", payload({ current: 0, total: 3 }), "[0/3]", "text-text", "0%"],
    ["a third, not rounded", payload({ current: 1, total: 3 }), "[1/3]", "text-text", `${(1 / 3) * 100}%`],
    ["count above the total", payload({ current: 7, total: 5 }), "[7/5]", "text-text", "100%"],
    ["total 0", payload({ current: 0, total: 0, done: true }), null, "text-success", null],
    ["current null", payload({ current: null, total: 5 }), null, "text-text", null],
    ["total null", payload({ current: 2, total: null }), null, "text-text", null],
    ["no counts, done", payload({ step: "brew", done: true }), null, "text-success", null],
  ])("%s", (_name, line, counts, colour, width) => {
    render(<ProgressLine line={line} />);
    const message = screen.getByText(line.message);
    expect(message.parentElement).toHaveClass(colour);
    if (counts === null) {
      expect(screen.queryByText(/^\[\d+\/\d+\]$/)).not.toBeInTheDocument();
    } else {
      expect(screen.getByText(counts)).toHaveClass("text-text-muted");
    }
    const bar = screen.queryByRole("progressbar");
    if (width === null) {
      expect(bar).not.toBeInTheDocument();
    } else {
      expect(bar).toHaveClass("bg-border");
      expect((bar!.firstElementChild as HTMLElement).style.width).toBe(width);
    }
  });
});
