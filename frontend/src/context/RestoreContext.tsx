import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { api } from "../lib/api";
import { listen } from "../lib/bridge";
import { failureText, isBlank } from "../lib/errors";
import type { RestoreProgress } from "../lib/types";
import { useAuth } from "./AuthContext";

export const progressEvent = "restore://progress";

// The core's own words when it refuses a second restore; the page says them itself when it knows
// that its own restore still runs.
export const alreadyRunning = "A restore is already running.";

export interface RestoreState {
  // The progress events of the session's newest restore, in arrival order.
  lines: RestoreProgress[];
  error: string | null;
  running: boolean;
  // Starts a restore of `deviceId` for the history entry `entry`, once per entry.
  request(entry: string, deviceId: string, accessToken: string | null): void;
}

const RestoreContext = createContext<RestoreState | null>(null);

const outsideMessage = "useRestore called outside RestoreProvider";

const idle: RestoreState = {
  lines: [],
  error: null,
  running: false,
  request: () => console.error(outsideMessage),
};

interface Run {
  session: object;
}

// A restore belongs to the signed-in session, not to the screen that shows it: it goes on in the
// core while the user is elsewhere, so its lines, its end and its error are kept here and the
// Restore screen shows them whenever it is reached. Logging out forgets it.
export function RestoreProvider({ children }: { children: ReactNode }) {
  const { user } = useAuth();
  const userId = user?.id ?? null;
  const [lines, setLines] = useState<RestoreProgress[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  // The signed-in session: a token object that ends with it, so that a restore's late answer
  // and events never reach the next session.
  const session = useRef<object | null>(null);
  const subscribed = useRef<Promise<unknown>>(Promise.resolve());
  const run = useRef<Run | null>(null);
  // History entries that have asked for a restore: coming back to one starts nothing again.
  const entries = useRef(new Set<string>());

  useEffect(() => {
    if (userId === null) return;
    const current = {};
    session.current = current;
    // Events carry no device, and a restore left running by an earlier session still sends
    // them: only those that come while this session's own restore runs are its lines.
    const subscription = listen<RestoreProgress>(progressEvent, (payload) => {
      if (run.current?.session === current) setLines((previous) => [...previous, payload]);
    });
    subscribed.current = subscription.catch((failure) => {
      console.error("Could not subscribe to restore progress:", failure);
    });
    return () => {
      session.current = null;
      run.current = null;
      entries.current.clear();
      setLines([]);
      setError(null);
      setRunning(false);
      subscription.then((unlisten) => unlisten()).catch(() => {});
    };
  }, [userId]);

  const request = useCallback((entry: string, deviceId: string, accessToken: string | null) => {
    const current = session.current;
    if (current === null || entries.current.has(entry)) return;
    if (accessToken === null || isBlank(accessToken)) {
      // Not remembered: a usable token later on starts the restore.
      setError("Missing access token for restore");
      return;
    }
    entries.current.add(entry);
    if (run.current !== null) {
      // One restore at a time: the running one keeps its lines and says how it ends.
      setError(alreadyRunning);
      return;
    }
    const started: Run = { session: current };
    run.current = started;
    setLines([]);
    setError(null);
    setRunning(true);
    // The subscription is in place before the restore starts, so its first events are kept.
    subscribed.current
      .then(() => api.runRestore(deviceId, accessToken))
      .then(
        () => {
          if (run.current === started) setError(null);
        },
        (failure) => {
          if (run.current === started) setError(failureText(failure));
        },
      )
      .finally(() => {
        if (run.current !== started) return;
        run.current = null;
        setRunning(false);
      });
  }, []);

  const value = useMemo<RestoreState>(() => ({ lines, error, running, request }), [lines, error, running, request]);

  return <RestoreContext.Provider value={value}>{children}</RestoreContext.Provider>;
}

export function useRestore(): RestoreState {
  const context = useContext(RestoreContext);
  if (!context) {
    console.error(outsideMessage);
    return idle;
  }
  return context;
}
