import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter } from "react-router";
import { describe, expect, it, vi } from "vitest";
import { SettingsPage } from "../pages/SettingsPage";
import { AuthProvider } from "./AuthContext";
import { ThemeProvider } from "./ThemeContext";

// A machine whose appearance the test can change while the page runs.
function appearance(dark: boolean) {
  const state = { dark };
  const matchMedia = vi.fn((query: string) => ({
    matches: query === "(prefers-color-scheme: dark)" && state.dark,
    media: query,
    onchange: null,
    addEventListener: () => {},
    removeEventListener: () => {},
    addListener: () => {},
    removeListener: () => {},
    dispatchEvent: () => false,
  }));
  vi.stubGlobal("matchMedia", matchMedia);
  return { state, matchMedia };
}

function start() {
  const user = userEvent.setup();
  const view = render(
    <ThemeProvider>
      <AuthProvider>
        <MemoryRouter>
          <SettingsPage />
        </MemoryRouter>
      </AuthProvider>
    </ThemeProvider>,
  );
  return { user, ...view };
}

const root = () => document.documentElement.getAttribute("data-theme");
const choice = (name: string) => screen.getByRole("button", { name });

describe("theme", () => {
  it.each([
    [true, "dark"],
    [false, "light"],
  ])("a first start resolves system by the appearance (dark %s) and stores system", (dark, resolved) => {
    appearance(dark);
    start();
    expect(root()).toBe(resolved);
    expect(localStorage.getItem("theme")).toBe("system");
    expect(choice("💻 System")).toHaveAttribute("data-variant", "primary");
    expect(choice("☀️ Light")).toHaveAttribute("data-variant", "secondary");
  });

  it("Light on a dark machine applies at once, is stored, and is used at the next start", async () => {
    appearance(true);
    const first = start();
    await first.user.click(choice("☀️ Light"));
    expect(root()).toBe("light");
    expect(localStorage.getItem("theme")).toBe("light");
    first.unmount();
    document.documentElement.removeAttribute("data-theme");

    start();
    expect(root()).toBe("light");
    expect(choice("☀️ Light")).toHaveAttribute("data-variant", "primary");
  });

  it("uses a stored value other than the three names as it comes", () => {
    appearance(true);
    localStorage.setItem("theme", "sepia");
    start();
    expect(root()).toBe("sepia");
    expect(localStorage.getItem("theme")).toBe("sepia");
    for (const name of ["☀️ Light", "🌙 Dark", "💻 System"]) {
      expect(choice(name)).toHaveAttribute("data-variant", "secondary");
    }
  });

  it("with system chosen, follows a change of appearance only when the choice changes", async () => {
    const machine = appearance(true);
    const { user } = start();
    expect(root()).toBe("dark");

    machine.state.dark = false;
    const reads = machine.matchMedia.mock.calls.length;
    // Choosing the current value changes nothing and reads nothing.
    await user.click(choice("💻 System"));
    expect(root()).toBe("dark");
    expect(machine.matchMedia.mock.calls.length).toBe(reads);

    await user.click(choice("🌙 Dark"));
    await user.click(choice("💻 System"));
    expect(root()).toBe("light");
    expect(localStorage.getItem("theme")).toBe("system");
  });
});

describe("settings screen", () => {
  it("shows Not signed in without a user, and the application's name and version", () => {
    appearance(false);
    start();
    expect(screen.getByText("Not signed in")).toBeInTheDocument();
    expect(screen.getByText("Application").nextSibling).toHaveTextContent("OSTRILO");
    expect(screen.getByText("Version").nextSibling).toHaveTextContent("0.1.0");
  });
});
