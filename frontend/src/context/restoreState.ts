import type { RestoreProgress } from "../lib/types";

// The core's own words when it refuses a second restore; the page says them itself when it knows
// that its own restore still runs.
export const alreadyRunning = "A restore is already running.";

export const missingToken = "Missing access token for restore";

// The events of the restore that the core runs, or ran last, as far as this page has heard them.
export interface RestoreLog {
  lines: RestoreProgress[];
  // Its final event has come, or the page's own call for it has ended. A restore that the page did
  // not start and that fails sends no final event: its log stays open until the next one opens.
  ended: boolean;
}

// The page's own run_restore call, while it runs.
export interface OwnCall {
  call: number;
  // Whether its restore's first event has come. Every restore opens with the start of its download;
  // events before that belong to a restore that this call did not start.
  begun: boolean;
}

// Everything the page knows of the window's restore, in one value: it changes only through
// `restoreReducer`, so that each input is decided once, from everything that came before it.
export interface Restore {
  // None until the page hears of a restore. One that has ended keeps no lines after a log-out, only
  // that it ended.
  log: RestoreLog | null;
  own: OwnCall | null;
  // The error line: the core's answer, or the page's own notice.
  error: string | null;
}

export type RestoreInput =
  | { type: "progress"; event: RestoreProgress }
  // The page asks for a restore; the reducer decides whether call `call` goes to the core.
  | { type: "started"; call: number }
  | { type: "answered"; call: number }
  | { type: "refused"; call: number }
  | { type: "failed"; call: number; message: string }
  // Its progress could not be followed, so it was never asked for.
  | { type: "not-followed"; call: number; reason: string }
  | { type: "no-token" }
  | { type: "logged-out" };

// What the Restore screen shows.
export interface RestoreView {
  // The progress events of the restore shown, in arrival order.
  lines: RestoreProgress[];
  error: string | null;
  running: boolean;
}

export const noRestore: Restore = { log: null, own: null, error: null };

const noLines: RestoreProgress[] = [];

function opensARestore(event: RestoreProgress): boolean {
  return event.step === "fetch" && !event.done;
}

function endsARestore(event: RestoreProgress): boolean {
  return event.step === "done";
}

// The log once the page's own call has ended: its restore is over whatever the answer. A call that
// sent no event ran nothing, so it leaves a restore that still runs as it was, with the lines heard
// of it so far, as a refusal does; with none running, it leaves nothing to show.
function callEnded(state: Restore, own: OwnCall): RestoreLog {
  const log = state.log;
  if (own.begun && log !== null) return { ...log, ended: true };
  return !own.begun && log !== null && !log.ended ? log : { lines: noLines, ended: true };
}

// A restore belongs to the window, not to a screen or a session: it installs onto this machine
// whoever is signed in. The events carry no device and no caller, so every restore's lines are
// shown: one that this page did not start (a page loaded anew while it runs) appears from the first
// event the page hears. Whether a restore may start is the core's to decide; the page refuses only
// while its own call runs, the one restore it knows to be running.
//
// The core sends a restore's final event before it lets its claim go, and the window sends events
// before the answer that follows them, so an answer and the events of a restore that the page did
// not start come in either order. Each rule below therefore reads what the log says has happened,
// not what came last: a refusal met after the running restore's end is that end, not a notice.
export function restoreReducer(state: Restore, input: RestoreInput): Restore {
  const own = state.own;
  switch (input.type) {
    case "progress": {
      const { event } = input;
      const opens = opensARestore(event);
      const log = state.log;
      const continued = log !== null && !log.ended && !opens ? log.lines : noLines;
      const next: RestoreLog = { lines: [...continued, event], ended: endsARestore(event) };
      // Until its download starts, what comes belongs to the restore before the page's own.
      const begins = own !== null && !own.begun && opens;
      // The end of the restore that a refused request met: nothing runs any more.
      const over = own === null && next.ended && state.error === alreadyRunning;
      return {
        log: next,
        own: begins ? { ...own, begun: true } : own,
        error: over ? null : state.error,
      };
    }
    case "started":
      // One restore at a time: the running one keeps its lines; its answer takes the notice away.
      if (own !== null) return { ...state, error: alreadyRunning };
      return { ...state, own: { call: input.call, begun: false }, error: null };
    case "no-token":
      return { ...state, error: missingToken };
    case "logged-out":
      // The session ends, and its notices with it. A restore that still runs stays; one that has
      // ended is forgotten, though not that it ended, which a refusal still to come must know.
      return { ...state, log: state.log?.ended ? { lines: noLines, ended: true } : state.log, error: null };
  }
  if (own === null || own.call !== input.call) return state;
  switch (input.type) {
    case "answered":
      return { log: callEnded(state, own), own: null, error: null };
    case "failed":
      return { log: callEnded(state, own), own: null, error: input.message };
    case "not-followed":
      return { ...state, own: null, error: `Could not follow the restore's progress: ${input.reason}` };
    case "refused":
      // This call sent no event: whatever came meanwhile, a download's start included, was the
      // running restore's, which the screen shows again, with the core's notice until it ends. One
      // whose end has come already, as its claim was let go, needs no notice.
      return { ...state, own: null, error: state.log?.ended ? null : alreadyRunning };
  }
}

export function restoreView(state: Restore): RestoreView {
  const own = state.own;
  // The page's own restore shows as starting until its first event: it has no lines yet.
  const lines = own !== null && !own.begun ? noLines : (state.log?.lines ?? noLines);
  return { lines, error: state.error, running: own !== null };
}
