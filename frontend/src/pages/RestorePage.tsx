import { useLayoutEffect, useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router";
import { useMainArea } from "../components/AppLayout";
import { Card } from "../components/Card";
import { ErrorLine } from "../components/ErrorLine";
import { ProgressLine } from "../components/ProgressLine";
import { useAuth } from "../context/AuthContext";
import { alreadyRunning, usableToken, useRestore, type RestoreState } from "../context/RestoreContext";
import { useFollowEnd } from "../lib/followEnd";

interface RestoreNavigation {
  deviceId?: unknown;
}

// How a restore looks between the request and its first line.
const starting: Pick<RestoreState, "lines" | "error" | "running"> = { lines: [], error: null, running: true };

// Shows the window's restore (see RestoreProvider), and asks for one when it is reached through a
// device's "Restore" button, which leaves the device in its history entry's state. The request
// uses the device up: the entry's state is replaced with none, so coming back to the entry through
// the history, in this session or a later one, starts nothing. The sidebar's link carries no
// device and starts nothing.
export function RestorePage() {
  const { accessToken } = useAuth();
  const restore = useRestore();
  const { request } = restore;
  const location = useLocation();
  const navigate = useNavigate();

  const state = location.state as RestoreNavigation | null;
  const deviceId = typeof state?.deviceId === "string" && state.deviceId !== "" ? state.deviceId : null;
  // The history entry whose device has been asked for. Until it has, a device that would start a
  // restore is shown as that restore, starting: the screen's first frame must not show the lines
  // of the restore before it, or say that none runs, and a web view keeps that frame up until it
  // has drawn the next, which under load takes a second or more.
  const [askedFor, setAskedFor] = useState<string | null>(null);
  const shown =
    deviceId !== null && askedFor !== location.key && !restore.running && usableToken(accessToken) ? starting : restore;
  const { lines, error, running } = shown;

  // Before the browser paints, so that no frame shows the screen as it was before the request.
  useLayoutEffect(() => {
    if (deviceId === null) return;
    setAskedFor(location.key);
    if (request(deviceId, accessToken) === "handled") navigate(location, { replace: true, state: null });
  }, [location, deviceId, accessToken, request, navigate]);

  // The newest line stays in view as lines come, unless the user has scrolled up to read.
  const screen = useRef<HTMLDivElement | null>(null);
  useFollowEnd(useMainArea(), screen, lines, [error, running]);

  return (
    <div ref={screen} className="max-w-3xl">
      <h1 className="mb-1 text-2xl font-semibold">Restore</h1>
      <p className="mb-8 text-sm text-text-muted">Live progress of your workspace restoration.</p>

      {error !== null && <ErrorLine text={error} className="mb-6" />}

      <Card className="font-mono text-sm">
        {running && <p className="mb-4 text-text-muted">Starting restore...</p>}
        {/* The core's notice says that one runs, though the page has yet to hear from it. */}
        {lines.length === 0 && !running && error !== alreadyRunning && (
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
