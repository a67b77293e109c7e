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

const missingToken = "Missing access token for restore";

// Whether a request with this token goes as far as the core; without one it only says that the
// token is missing.
export function usableToken(accessToken: string | null): accessToken is string {
  return accessToken !== null && !isBlank(accessToken);
}

function notFollowed(failure: unknown): string {
  return `Could not follow the restore's progress: ${failureText(failure)}`;
}

// What a request made of the device it was given.
export type Requested =
  // The device is used up: the restore started, or the page said why it did not.
  | "handled"
  // Nothing was done for want of a usable token; the same device may be asked for again.
  | "no-token";

export interface RestoreState {
  // The progress events of the newest restore, in arrival order.
  lines: RestoreProgress[];
  error: string | null;
  running: boolean;
  request(deviceId: string, accessToken: string | null): Requested;
}

const RestoreContext = createContext<RestoreState | null>(null);

const outsideMessage = "useRestore called outside RestoreProvider";

const idle: RestoreState = {
  lines: [],
  error: null,
  running: false,
  request: () => {
    console.error(outsideMessage);
    return "handled";
  },
};

interface Run {
  // Whether its first event has come. Every restore opens with the start of its download; events
  // before that belong to a restore that this call did not start.
  begun: boolean;
}

// The events of the restore that the core runs, or ran last, as far as this page has seen them.
interface Log {
  lines: RestoreProgress[];
  // Its final event has come, or the page's own call for it has ended. A restore that the page did
  // not start and that fails sends no final event: its log stays open until the next one opens.
  ended: boolean;
}

function opensARestore(event: RestoreProgress): boolean {
  return event.step === "fetch" && !event.done;
}

function endsARestore(event: RestoreProgress): boolean {
  return event.step === "done";
}

// A restore belongs to the window, not to a screen or a session: it installs onto this machine
// whoever is signed in, so one that still runs is kept across log-out and shown to whoever signs
// in next, its lines coming as they are sent. Log-out forgets a restore that has ended; one that
// ends while nobody is signed in stays, its end or its error shown to the next session.
//
// The events carry no device and no caller, so every restore's lines are shown: one that this page
// did not start (a page loaded anew while it runs) appears from the first event the page hears.
// Whether a restore may start is the core's to decide; the page refuses only while its own call
// runs, the one restore it knows to be running.
export function RestoreProvider({ children }: { children: ReactNode }) {
  const { user } = useAuth();
  const userId = user?.id ?? null;
  const [lines, setLines] = useState<RestoreProgress[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const run = useRef<Run | null>(null);
  const log = useRef<Log | null>(null);
  // The subscription to the progress events, for the provider's whole life; none after a failure,
  // so that the next request tries again.
  const following = useRef<Promise<() => void> | null>(null);

  const follow = useCallback(() => {
    if (following.current !== null) return following.current;
    const attempt = listen<RestoreProgress>(progressEvent, (event) => {
      const opens = opensARestore(event);
      const previous = log.current;
      const continued = previous !== null && !previous.ended && !opens ? previous.lines : [];
      const current: Log = { lines: [...continued, event], ended: endsARestore(event) };
      log.current = current;
      const own = run.current;
      if (own !== null) {
        // Until its download starts, what comes belongs to the restore before it, which the
        // screen no longer shows: it shows this one, starting.
        if (!own.begun && !opens) return;
        own.begun = true;
        setLines(current.lines);
        return;
      }
      setLines(current.lines);
      // The end of the restore that a refused request met: nothing runs any more.
      if (current.ended) setError((shown) => (shown === alreadyRunning ? null : shown));
    });
    following.current = attempt;
    attempt.catch((failure) => {
      if (following.current === attempt) following.current = null;
      console.error("Could not subscribe to restore progress:", failure);
    });
    return attempt;
  }, []);

  useEffect(() => {
    // In place before any restore is asked for, so that a restore starts without waiting for it.
    follow().catch(() => {});
    return () => {
      following.current?.then((unlisten) => unlisten()).catch(() => {});
      following.current = null;
    };
  }, [follow]);

  useEffect(() => {
    if (userId === null) return;
    return () => {
      // The session ends. Its notices go with it; a restore that still runs stays.
      setError(null);
      const seen = log.current;
      if (run.current === null && (seen === null || seen.ended)) setLines([]);
    };
  }, [userId]);

  const request = useCallback(
    (deviceId: string, accessToken: string | null): Requested => {
      if (!usableToken(accessToken)) {
        setError(missingToken);
        return "no-token";
      }
      if (run.current !== null) {
        // One restore at a time: the running one keeps its lines; its end takes the notice away.
        setError(alreadyRunning);
        return "handled";
      }
      const started: Run = { begun: false };
      run.current = started;
      setLines([]);
      setError(null);
      setRunning(true);
      // The restore starts only once its events can be followed: a screen that cannot show its
      // progress must not run it. A subscription that fails is tried again for each request.
      const earlier = following.current;
      const followed = earlier === null ? follow() : earlier.catch(() => follow());
      followed
        .then(
          () =>
            api.runRestore(deviceId, accessToken).then(
              () => setError(null),
              (failure) => {
                const text = failureText(failure);
                if (text === alreadyRunning) {
                  // Refused, this call sent no event: whatever came meanwhile, a download's start
                  // included, was the running restore's, which the screen shows again.
                  started.begun = false;
                  const seen = log.current;
                  setLines(seen !== null && !seen.ended ? seen.lines : []);
                }
                setError(text);
              },
            ),
          (failure) => setError(notFollowed(failure)),
        )
        .finally(() => {
          // Its restore is over, however it ended, unless the core refused it.
          if (started.begun && log.current !== null) log.current = { ...log.current, ended: true };
          run.current = null;
          setRunning(false);
        });
      return "handled";
    },
    [follow],
  );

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
