import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { Link, MemoryRouter, useLocation, useNavigate } from "react-router";
import { AppRoutes } from "../App";
import { ToastHost } from "../components/ToastHost";
import { AuthProvider } from "../context/AuthContext";
import { RestoreProvider } from "../context/RestoreContext";
import { ThemeProvider } from "../context/ThemeContext";

// Shows where the router is and offers ways to move that a user has (typing a path, going back).
function Probe() {
  const location = useLocation();
  const navigate = useNavigate();
  return (
    <div>
      <output data-testid="path">{location.pathname}</output>
      <Link to="/nowhere">go-unknown</Link>
      <Link to="/login">go-login</Link>
      <Link to="/dashboard">go-dashboard</Link>
      <button type="button" onClick={() => navigate(-1)}>
        go-back
      </button>
      <button type="button" onClick={() => navigate("/restore", { state: { deviceId: "device-1" } })}>
        go-restore-device-1
      </button>
    </div>
  );
}

export function renderApp(path = "/") {
  const user = userEvent.setup();
  const view = render(
    <ThemeProvider>
      <ToastHost />
      <AuthProvider>
        <RestoreProvider>
          <MemoryRouter initialEntries={[path]}>
            <AppRoutes />
            <Probe />
          </MemoryRouter>
        </RestoreProvider>
      </AuthProvider>
    </ThemeProvider>,
  );
  return { user, ...view };
}

export function currentPath(): string {
  return screen.getByTestId("path").textContent ?? "";
}

// Signs in through the log-in screen, as a user does, and waits for the dashboard.
export async function renderSignedIn(user = "ana@example.com") {
  const app = renderApp("/login");
  await app.user.type(screen.getByLabelText("Email"), user);
  await app.user.type(screen.getByLabelText("Password"), "correct horse");
  await app.user.click(screen.getByRole("button", { name: "Log in" }));
  await screen.findByText("Here's the state of your workspace.");
  return app;
}
