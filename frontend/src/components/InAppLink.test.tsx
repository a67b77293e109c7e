import { fireEvent, screen } from "@testing-library/react";
import type { UserEvent } from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { installHost } from "../test/host";
import { currentPath, renderApp, renderSignedIn } from "../test/render";

// What a user may do to a link besides a plain click. Each act reports whether the page took it
// (prevented the web view's own handling of it), or undefined where user-event does not say.
type Act = { act: string; run(user: UserEvent, link: HTMLElement): Promise<boolean | undefined> };
const acts: Act[] = [
  { act: "Ctrl+click", run: async (_, link) => !fireEvent.click(link, { ctrlKey: true }) },
  { act: "Shift+click", run: async (_, link) => !fireEvent.click(link, { shiftKey: true }) },
  { act: "Alt+click", run: async (_, link) => !fireEvent.click(link, { altKey: true }) },
  { act: "Meta+click", run: async (_, link) => !fireEvent.click(link, { metaKey: true }) },
  {
    act: "middle click",
    run: async (_, link) =>
      !fireEvent(link, new MouseEvent("auxclick", { bubbles: true, cancelable: true, button: 1 })),
  },
  // The web view answers Ctrl+Enter on a focused link with a click that carries the key's
  // modifier and no pointer (detail 0); user-event makes no click for Enter while Ctrl is held.
  {
    act: "Ctrl+Enter on the focused link",
    run: async (_, link) => {
      link.focus();
      return !fireEvent.click(link, { ctrlKey: true, detail: 0 });
    },
  },
  {
    act: "Shift+Enter on the focused link",
    run: async (user, link) => {
      link.focus();
      await user.keyboard("{Shift>}{Enter}{/Shift}");
      return undefined;
    },
  },
];

function sidebarLink(name: string): HTMLElement {
  const link = screen.getAllByRole("link", { name }).find((found) => found.closest("nav"));
  if (!link) throw new Error(`no sidebar link ${name}`);
  return link;
}

describe("a modified or middle click on a link of the application", () => {
  it.each(acts)("$act on a sidebar link moves to its screen in the page", async ({ run }) => {
    installHost();
    const { user } = await renderSignedIn();
    const taken = await run(user, sidebarLink("Devices"));
    expect(taken ?? true).toBe(true);
    expect(currentPath()).toBe("/devices");
    expect(await screen.findByRole("heading", { name: "Devices" })).toBeInTheDocument();
    // Still signed in, and the link of the screen shown is drawn active.
    expect(screen.getByText("Signed in as").nextSibling).toHaveTextContent("ana@example.com");
    expect(sidebarLink("Devices")).toHaveAttribute("aria-current", "page");
    expect(sidebarLink("Dashboard")).not.toHaveAttribute("aria-current");
  });

  it.each(acts)("$act on the log-in screen's Register link moves to registration", async ({ run }) => {
    installHost();
    const { user } = renderApp("/login");
    const taken = await run(user, screen.getByRole("link", { name: "Register" }));
    expect(taken ?? true).toBe(true);
    expect(currentPath()).toBe("/register");
  });

  it("on the link of the screen shown replaces its history entry, as a plain click does", async () => {
    installHost();
    const { user } = await renderSignedIn();
    await user.click(sidebarLink("Devices"));
    fireEvent.click(sidebarLink("Devices"), { ctrlKey: true });
    expect(currentPath()).toBe("/devices");
    await user.click(screen.getByText("go-back"));
    expect(currentPath()).toBe("/dashboard");
  });

  it("leaves a mouse's other buttons to the web view", async () => {
    installHost();
    await renderSignedIn();
    // The back button of a mouse is the web view's: the page neither takes nor follows it.
    expect(fireEvent(sidebarLink("Devices"), new MouseEvent("auxclick", { bubbles: true, cancelable: true, button: 3 }))).toBe(true);
    expect(currentPath()).toBe("/dashboard");
  });
});
