import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type ReactNode,
} from "react";
import { api } from "../lib/api";
import { listen } from "../lib/bridge";
import { failureText, isBlank } from "../lib/errors";
import type { RestoreProgress } from "../lib/types";
import { useAuth } from "./AuthContext";
import {
  alreadyRunning,
  noRestore,
  restoreReducer,
  restoreView,
  type Restore,
  type RestoreInput,
  type RestoreView,
} from "./restoreState";

export const progressEvent = "restore://progress";

export { alreadyRunning };

// Whether a request with this token goes as far as the core; without one it only says that the
// token is missing.
export function usableToken(accessToken: string | null): accessToken is string {
  return accessToken !== null && !isBlank(accessToken);
}

// What a request made of the device it was given.
export type Requested =
  // The device is used up: the restore started, or the page said why it did not.
  | "handled"
  // Nothing was done for want of a usable token; the same device may be asked for again.
  | "no-token";

export interface RestoreState extends RestoreView {
  request(deviceId: string, accessToken: string | null): Requested;
}

const RestoreContext = createContext<RestoreState | null>(null);

const outsideMessage = "useRestore called outside RestoreProvider";

const idle: RestoreState = {
  ...restoreView(noRestore),
  request: () => {
    console.error(outsideMessage);
    return "handled";
  },
};

// The restore's one value, outside React so that a request reads at once what the reducer made of
// it; the screens render from it through `useSyncExternalStore`.
interface RestoreStore {
  current(): Restore;
  dispatch(input: RestoreInput): Restore;
  subscribe(listener: () => void): () => void;
}

function createRestoreStore(): RestoreStore {
  let state = noRestore;
  const listeners = new Set<() => void>();
  return {
    current: () => state,
    dispatch(input) {
      const next = restoreReducer(state, input);
      if (next !== state) {
        state = next;
        for (const listener of [...listeners]) listener();
      }
      return state;
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

// Follows the restore's progress for the page's whole life and runs the page's own restores; what
// they mean for the screen is the reducer's to decide (see restoreReducer).
export function RestoreProvider({ children }: { children: ReactNode }) {
  const { user } = useAuth();
  const userId = user?.id ?? null;
  const [store] = useState(createRestoreStore);
  const restore = useSyncExternalStore(store.subscribe, store.current);
  // Names each of the page's calls, so that an answer is taken for the call that it answers.
  const calls = useRef(0);
  // The subscription to the progress events, for the provider's whole life; none after a failure,
  // so that the next request tries again.
  const following = useRef<Promise<() => void> | null>(null);

  const follow = useCallback(() => {
    if (following.current !== null) return following.current;
    const attempt = listen<RestoreProgress>(progressEvent, (event) => store.dispatch({ type: "progress", event }));
    following.current = attempt;
    attempt.catch((failure) => {
      if (following.current === attempt) following.current = null;
      console.error("Could not subscribe to restore progress:", failure);
    });
    return attempt;
  }, [store]);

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
    // The session ends when its user does, by a log-out or a new log-in.
    return () => {
      store.dispatch({ type: "logged-out" });
    };
  }, [userId, store]);

  const request = useCallback(
    (deviceId: string, accessToken: string | null): Requested => {
      if (!usableToken(accessToken)) {
        store.dispatch({ type: "no-token" });
        return "no-token";
      }
      const call = ++calls.current;
      if (store.dispatch({ type: "started", call }).own?.call !== call) return "handled";
      // The restore starts only once its events can be followed: a screen that cannot show its
      // progress must not run it. A subscription that fails is tried again for each request.
      const earlier = following.current;
      const followed = earlier === null ? follow() : earlier.catch(() => follow());
      followed.then(
        () =>
          api.runRestore(deviceId, accessToken).then(
            () => store.dispatch({ type: "answered", call }),
            (failure) => {
              const message = failureText(failure);
              store.dispatch(message === alreadyRunning ? { type: "refused", call } : { type: "failed", call, message });
            },
          ),
        (failure) => store.dispatch({ type: "not-followed", call, reason: failureText(failure) }),
      );
      return "handled";
    },
    [follow, store],
  );

  const value = useMemo<RestoreState>(() => ({ ...restoreView(restore), request }), [restore, request]);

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
