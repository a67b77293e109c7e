import { useEffect } from "react";
import { useLocation, useNavigate } from "react-router";
import { Card } from "../components/Card";
import { ErrorLine } from "../components/ErrorLine";
import { ProgressLine } from "../components/ProgressLine";
import { useAuth } from "../context/AuthContext";
import { useRestore } from "../context/RestoreContext";

interface RestoreNavigation {
  deviceId?: unknown;
}

// Shows the window's restore (see RestoreProvider), and asks for one when it is reached through a
// device's "Restore" button, which leaves the device in its history entry's state. The request
// uses the device up: the entry's state is replaced with none, so coming back to the entry through
// the history, in this session or a later one, starts nothing. The sidebar's link carries no
// device and starts nothing.
export function RestorePage() {
  const { accessToken } = useAuth();
  const { lines, error, running, request } = useRestore();
  const location = useLocation();
  const navigate = useNavigate();

  const state = location.state as RestoreNavigation | null;
  const deviceId = typeof state?.deviceId === "string" ? state.deviceId : null;

  useEffect(() => {
    if (deviceId === null || deviceId === "") return;
    if (request(deviceId, accessToken) === "handled") navigate(location, { replace: true, state: null });
  }, [location, deviceId, accessToken, request, navigate]);

  return (
    <div className="max-w-3xl">
      <h1 className="mb-1 text-2xl font-semibold">Restore</h1>
      <p className="mb-8 text-sm text-text-muted">Live progress of your workspace restoration.</p>

      {error !== null && <ErrorLine text={error} className="mb-6" />}

      <Card className="font-mono text-sm">
        {running && <p className="mb-4 text-text-muted">Starting restore...</p>}
        {lines.length === 0 && !running && (
          <p className="text-text-muted">No restore in progress. Start one from the Devices page.</p>
        )}
        {lines.length > 0 && (
          <div className="space-y-4">
            {lines.map((line, index) => (
              <ProgressLine key={index} line={line} />
            ))}
          </div>
        )}
      </Card>
    </div>
  );
}
