import { useEffect, useRef, useState } from "react";
import { useLocation } from "react-router";
import { Card } from "../components/Card";
import { ErrorLine } from "../components/ErrorLine";
import { ProgressLine } from "../components/ProgressLine";
import { useAuth } from "../context/AuthContext";
import { api } from "../lib/api";
import { listen } from "../lib/bridge";
import { failureText, isBlank } from "../lib/errors";
import type { RestoreProgress } from "../lib/types";

export const progressEvent = "restore://progress";

interface RestoreState {
  deviceId?: unknown;
}

export function RestorePage() {
  const { accessToken } = useAuth();
  const location = useLocation();
  const [lines, setLines] = useState<RestoreProgress[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const lastStarted = useRef<string | null>(null);
  const subscribed = useRef<Promise<unknown> | null>(null);

  const state = location.state as RestoreState | null;
  const deviceId = typeof state?.deviceId === "string" ? state.deviceId : null;

  // Events carry no device: every restore's lines are shown, in arrival order. The subscription is
  // requested before any restore starts, and a restore waits until it is in place so that its
  // first events are not lost.
  useEffect(() => {
    let active = true;
    const subscription = listen<RestoreProgress>(progressEvent, (payload) => {
      if (active) setLines((previous) => [...previous, payload]);
    });
    subscribed.current = subscription.catch((failure) => {
      console.error("Could not subscribe to restore progress:", failure);
    });
    return () => {
      active = false;
      subscription.then((unlisten) => unlisten()).catch(() => {});
    };
  }, []);

  useEffect(() => {
    if (deviceId === null || deviceId === "" || deviceId === lastStarted.current) return;
    if (accessToken === null || isBlank(accessToken)) {
      setError("Missing access token for restore");
      return;
    }
    lastStarted.current = deviceId;
    setLines([]);
    setError(null);
    setRunning(true);
    const token = accessToken;
    (subscribed.current ?? Promise.resolve())
      .then(() => api.runRestore(deviceId, token))
      .catch((failure) => setError(failureText(failure)))
      .finally(() => setRunning(false));
  }, [deviceId, accessToken]);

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
