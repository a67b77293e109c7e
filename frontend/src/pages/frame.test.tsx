import { renderHook, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { useAuth } from "../context/AuthContext";
import { coreError, deferred, installHost, session } from "../test/host";
import { currentPath, renderApp, renderSignedIn } from "../test/render";

describe("routes and the sign-in guard", () => {
  it.each(["/", "/dashboard", "/settings", "/no/such/screen"])(
    "signed out, %s ends on the log-in screen",
    async (path) => {
      installHost();
      renderApp(path);
      expect(await screen.findByText("Welcome back")).toBeInTheDocument();
      expect(currentPath()).toBe("/login");
    },
  );

  it("signed in, an unknown path ends on the dashboard", async () => {
    installHost();
    const { user } = await renderSignedIn();
    await user.click(screen.getByText("go-unknown"));
    expect(currentPath()).toBe("/dashboard");
    expect(screen.getByText("Welcome, ana@example.com")).toBeInTheDocument();
  });

  it("keeps the log-in screen reachable while signed in", async () => {
    installHost();
    const { user } = await renderSignedIn();
    await user.click(screen.getByText("go-login"));
    expect(currentPath()).toBe("/login");
    expect(screen.getByText("Welcome back")).toBeInTheDocument();
  });

  it("after log-out shows empty log-in fields and guards the screens again", async () => {
    const host = installHost();
    const { user } = await renderSignedIn();
    await user.click(screen.getByRole("button", { name: "Log out" }));
    expect(await screen.findByText("Welcome back")).toBeInTheDocument();
    expect(currentPath()).toBe("/login");
    expect(screen.getByLabelText("Email")).toHaveValue("");
    expect(screen.getByLabelText("Password")).toHaveValue("");
    expect(host.callsOf("logout")).toEqual([{}]);

    await user.click(screen.getByText("go-dashboard"));
    expect(currentPath()).toBe("/login");
  });

  it("signs out in the page even when the core's logout fails", async () => {
    installHost({ logout: () => coreError("logout exploded") });
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { user } = await renderSignedIn();
    await user.click(screen.getByRole("button", { name: "Log out" }));
    expect(await screen.findByText("Welcome back")).toBeInTheDocument();
  });

  it("shows the four navigation items and the signed-in address", async () => {
    installHost();
    await renderSignedIn();
    const links = screen.getAllByRole("link").filter((link) => link.closest("nav"));
    expect(links.map((link) => link.textContent)).toEqual([
      "Dashboard",
      "Devices",
      "Restore",
      "Settings",
    ]);
    expect(links[0]).toHaveAttribute("aria-current", "page");
    expect(screen.getByText("Signed in as").nextSibling).toHaveTextContent("ana@example.com");
  });
});

describe("log-in screen", () => {
  it("logs the token's length, never the token", async () => {
    const host = installHost();
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    await renderSignedIn();
    expect(host.callsOf("login")).toEqual([
      { email: "ana@example.com", password: "correct horse" },
    ]);
    expect(info).toHaveBeenCalledWith("LOGIN RESPONSE:", {
      user_id: session.user_id,
      email: session.email,
      access_token_length: session.access_token.length,
    });
    const printed = JSON.stringify([...info.mock.calls, ...log.mock.calls]);
    expect(printed).not.toContain(session.access_token);
  });

  it("shows the core's text for refused credentials and logs AUTH ERROR", async () => {
    installHost({ login: () => coreError("Password or email is incorrect") });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { user } = renderApp("/login");
    await user.type(screen.getByLabelText("Email"), "ana@example.com");
    await user.type(screen.getByLabelText("Password"), "wrong");
    await user.click(screen.getByRole("button", { name: "Log in" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Password or email is incorrect");
    expect(error).toHaveBeenCalledWith("AUTH ERROR:", "Password or email is incorrect");
    expect(currentPath()).toBe("/login");
    expect(screen.getByLabelText("Email")).toHaveValue("ana@example.com");
  });

  it("passes the fields exactly as typed", async () => {
    const host = installHost();
    const { user } = renderApp("/login");
    await user.type(screen.getByLabelText("Email"), "ana@example.com");
    await user.type(screen.getByLabelText("Password"), "  spaced  ");
    await user.click(screen.getByRole("button", { name: "Log in" }));
    await screen.findByText("Here's the state of your workspace.");
    expect(host.callsOf("login")[0]).toEqual({ email: "ana@example.com", password: "  spaced  " });
  });

  it("disables the button while busy and sends one call however often Enter is pressed", async () => {
    const pending = deferred<typeof session>();
    const host = installHost({ login: () => pending.promise });
    const { user } = renderApp("/login");
    await user.type(screen.getByLabelText("Email"), "ana@example.com");
    await user.type(screen.getByLabelText("Password"), "secret{Enter}");
    const button = await screen.findByRole("button", { name: "Logging in..." });
    expect(button).toBeDisabled();
    await user.type(screen.getByLabelText("Password"), "{Enter}");
    await user.click(button);
    expect(host.callsOf("login")).toHaveLength(1);
    // The inputs stay editable while the action runs.
    expect(screen.getByLabelText("Email")).toBeEnabled();

    pending.resolve(session);
    await waitFor(() => expect(currentPath()).toBe("/dashboard"));
  });
});

describe("registration screen", () => {
  it("lands on the dashboard signed in, without a separate log-in", async () => {
    const host = installHost();
    vi.spyOn(console, "info").mockImplementation(() => {});
    const { user } = renderApp("/register");
    expect(screen.getByLabelText("Password")).toHaveAttribute("minlength", "8");
    await user.type(screen.getByLabelText("Email"), "new@example.com");
    await user.type(screen.getByLabelText("Password"), "12345678");
    await user.click(screen.getByRole("button", { name: "Create account" }));
    expect(await screen.findByText("Welcome, ana@example.com")).toBeInTheDocument();
    expect(host.callsOf("register")).toEqual([{ email: "new@example.com", password: "12345678" }]);
    expect(host.callsOf("login")).toEqual([]);
  });

  it("shows the rule's line for a core error and logs nothing", async () => {
    installHost({
      register: () => coreError('Supabase signup failed: {"code":422,"msg":"User already registered"}'),
    });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { user } = renderApp("/register");
    await user.type(screen.getByLabelText("Email"), "ana@example.com");
    await user.type(screen.getByLabelText("Password"), "12345678");
    await user.click(screen.getByRole("button", { name: "Create account" }));
    expect(await screen.findByRole("alert")).toHaveTextContent(
      "This email is already registered. Try logging in instead.",
    );
    expect(screen.getByRole("button", { name: "Create account" })).toBeEnabled();
    expect(error).not.toHaveBeenCalled();
  });

  it("links between the two screens without keeping their fields", async () => {
    installHost();
    const { user } = renderApp("/login");
    await user.type(screen.getByLabelText("Email"), "ana@example.com");
    await user.click(screen.getByRole("link", { name: "Register" }));
    expect(screen.getByText("Create your account")).toBeInTheDocument();
    await user.click(screen.getByRole("link", { name: "Log in" }));
    expect(screen.getByLabelText("Email")).toHaveValue("");
  });
});

describe("a refused form", () => {
  // Stands in for the web view's own messages; jsdom's are one text for every rule. Each names its
  // field so that the line shows whose message it is.
  function webViewMessages() {
    vi.spyOn(HTMLInputElement.prototype, "validationMessage", "get").mockImplementation(function (
      this: HTMLInputElement,
    ) {
      if (this.validity.valueMissing) return `Fill out this field (${this.id})`;
      if (this.validity.typeMismatch) return `Enter an email address (${this.id})`;
      return "";
    });
  }

  it.each([
    { name: "log-in without an e-mail", screen: "/login", email: "", password: "secret",
      line: "Fill out this field (email)" },
    { name: "log-in with both fields empty", screen: "/login", email: "", password: "",
      line: "Fill out this field (email)" },
    { name: "log-in without a password", screen: "/login", email: "ana@example.com", password: "",
      line: "Fill out this field (password)" },
    { name: "registration with no address", screen: "/register", email: "ana", password: "12345678",
      line: "Enter an email address (email)" },
  ])("$name shows the first refused field's message and sends nothing", async (c) => {
    webViewMessages();
    const host = installHost();
    const { user } = renderApp(c.screen);
    if (c.email) await user.type(screen.getByLabelText("Email"), c.email);
    if (c.password) await user.type(screen.getByLabelText("Password"), c.password);
    const submit = c.screen === "/login" ? "Log in" : "Create account";
    await user.click(screen.getByRole("button", { name: submit }));
    expect(await screen.findByRole("alert")).toHaveTextContent(c.line);
    expect(host.calls).toEqual([]);
    expect(currentPath()).toBe(c.screen);
  });

  it("takes the place of an earlier failure and is cleared by the next submission", async () => {
    webViewMessages();
    const host = installHost({ login: () => coreError("Password or email is incorrect") });
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { user } = renderApp("/login");
    await user.type(screen.getByLabelText("Email"), "ana@example.com");
    await user.type(screen.getByLabelText("Password"), "wrong");
    await user.click(screen.getByRole("button", { name: "Log in" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Password or email is incorrect");

    await user.clear(screen.getByLabelText("Email"));
    await user.click(screen.getByRole("button", { name: "Log in" }));
    expect(screen.getByRole("alert")).toHaveTextContent("Fill out this field (email)");
    expect(host.callsOf("login")).toHaveLength(1);

    const pending = deferred<typeof session>();
    host.handlers.login = () => pending.promise;
    await user.type(screen.getByLabelText("Email"), "ana@example.com");
    await user.click(screen.getByRole("button", { name: "Log in" }));
    await screen.findByRole("button", { name: "Logging in..." });
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
    pending.resolve(session);
    await waitFor(() => expect(currentPath()).toBe("/dashboard"));
  });
});

describe("useAuth outside its provider", () => {
  it("answers a signed-out session whose actions only log", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const host = installHost();
    const { result } = renderHook(() => useAuth());
    expect(result.current.isAuthenticated).toBe(false);
    expect(result.current.user).toBeNull();
    await result.current.login("a@b.co", "x");
    expect(host.calls).toEqual([]);
    expect(error).toHaveBeenCalledWith("useAuth called outside AuthProvider");
  });
});
