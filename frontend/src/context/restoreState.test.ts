import { describe, expect, it } from "vitest";
import type { RestoreProgress } from "../lib/types";
import { alreadyRunning, missingToken, noRestore, restoreReducer, restoreView, type Restore, type RestoreInput } from "./restoreState";

function progress(step: string, message: string, done: boolean): RestoreProgress {
  return { step, message, done, current: null, total: null };
}

// The three kinds of event: a restore's opening, one from its middle and its final one.
const opening = progress("fetch", "Downloading snapshot...", false);
const middle = progress("brew", "Installing Homebrew and packages...", false);
const final = progress("done", "Restore completed successfully.", true);
// A line of the restore that runs, heard before the page asked for one of its own.
const heard = progress("git", "Restoring Git configuration...", false);

const failure = "Homebrew is required to restore applications";
const subscriptionFailure = "event listening is not allowed here";
const notFollowed = `Could not follow the restore's progress: ${subscriptionFailure}`;

const event = (line: RestoreProgress): RestoreInput => ({ type: "progress", event: line });
const request: RestoreInput = { type: "started", call: 1 };
const secondRequest: RestoreInput = { type: "started", call: 2 };
const answered: RestoreInput = { type: "answered", call: 1 };
const refused: RestoreInput = { type: "refused", call: 1 };
const failed: RestoreInput = { type: "failed", call: 1, message: failure };
const unfollowed: RestoreInput = { type: "not-followed", call: 1, reason: subscriptionFailure };
const noToken: RestoreInput = { type: "no-token" };
const loggedOut: RestoreInput = { type: "logged-out" };

interface Screen {
  lines: RestoreProgress[];
  error?: string;
  running?: boolean;
}

function reach(inputs: RestoreInput[]): Restore {
  return inputs.reduce(restoreReducer, noRestore);
}

function expectScreen(state: Restore, screen: Screen, order: string) {
  expect(restoreView(state), order).toEqual({ lines: screen.lines, error: screen.error ?? null, running: screen.running ?? false });
}

// What the screen shows once an event and an outcome have both come, and after a log-out that
// follows them. One screen where the order names the same facts; two where it does not, since an
// event after the page's own restore has answered belongs to a restore after it, and a download's
// start after the page's request is taken for the page's own.
type Shows = { both: Screen } | { eventFirst: Screen; outcomeFirst: Screen };

interface Order {
  name: string;
  before: RestoreInput[];
  event: RestoreProgress;
  outcome: RestoreInput;
  // What comes between the two, in either order.
  between?: RestoreInput[];
  shows: Shows;
  signedOut: Shows;
}

const kinds = [
  { line: opening, name: "a download's start" },
  { line: middle, name: "a middle event" },
  { line: final, name: "the final event" },
];

// For a running restore that the page did not start, `earlier` is what it had heard of it before it
// asked (nothing, for a page loaded anew while it runs).
function notStartedByThePage(earlier: RestoreProgress[]): Order[] {
  const asked = [...earlier.map(event), request];
  // The restore's lines once `line` has come, and what a log-out leaves of them.
  const lines = (line: RestoreProgress) => (line === opening ? [opening] : [...earlier, line]);
  const kept = (line: RestoreProgress) => (line === final ? [] : lines(line));
  return [
    // The core refuses while that restore holds its claim, which it lets go only after its final event.
    ...kinds.map(({ line, name }) => ({
      name: `${name} and the refusal`,
      before: asked,
      event: line,
      outcome: refused,
      shows: { both: { lines: lines(line), error: line === final ? undefined : alreadyRunning } },
      signedOut: { both: { lines: kept(line) } },
    })),
    {
      name: "the final event and the refusal, signed out in between",
      before: [...asked, loggedOut],
      event: final,
      outcome: refused,
      // It ended while nobody was signed in: its end waits for the next session.
      shows: { both: { lines: [...earlier, final] } },
      signedOut: { both: { lines: [] } },
    },
    {
      name: "the final event and the refusal, with a log-out between them",
      before: asked,
      event: final,
      outcome: refused,
      between: [loggedOut],
      // Ended before the log-out, it is forgotten, and the refusal has nothing more to say; ended
      // after it, its end waits for the next session.
      shows: { eventFirst: { lines: [] }, outcomeFirst: { lines: [...earlier, final] } },
      signedOut: { both: { lines: [] } },
    },
    // The page's own call fails before any event of its own, while that restore runs: it ran
    // nothing, so that restore's lines stay, and its next event goes on from them. (A download's
    // start after the request is taken for the page's own, which the answer then ends; a final
    // event after a failure, with nothing heard before it, has no lines to lose.)
    ...kinds
      .filter(({ line }) => line === middle || (line === final && earlier.length > 0))
      .map(({ line, name }) => ({
        name: `${name} and a failure before any event of the page's own`,
        before: asked,
        event: line,
        outcome: failed,
        // Failed after that restore's end, with nothing running, the call leaves nothing to show.
        shows:
          line === final
            ? { eventFirst: { lines: [], error: failure }, outcomeFirst: { lines: lines(line), error: failure } }
            : { both: { lines: lines(line), error: failure } },
        signedOut: { both: { lines: kept(line) } },
      })),
    ...kinds.map(({ line, name }) => ({
      name: `${name} and the request`,
      before: earlier.map(event),
      event: line,
      outcome: request,
      shows:
        line === opening
          ? { eventFirst: { lines: [], running: true }, outcomeFirst: { lines: [opening], running: true } }
          : { both: { lines: [], running: true } },
      signedOut:
        line === opening
          ? { eventFirst: { lines: [], running: true }, outcomeFirst: { lines: [opening], running: true } }
          : { both: { lines: [], running: true } },
    })),
    ...kinds.map(({ line, name }) => ({
      name: `${name} and a missing token`,
      before: earlier.map(event),
      event: line,
      outcome: noToken,
      shows: { both: { lines: lines(line), error: missingToken } },
      signedOut: { both: { lines: kept(line) } },
    })),
    ...kinds.map(({ line, name }) => ({
      name: `${name} and a subscription that failed`,
      before: asked,
      event: line,
      outcome: unfollowed,
      shows: { both: { lines: lines(line), error: notFollowed } },
      signedOut: { both: { lines: kept(line) } },
    })),
  ];
}

// The page's own restore: its events come before its answer, and a second request meets the page's
// own notice while it runs.
const startedByThePage: Order[] = [
  ...[
    { outcome: answered, error: undefined },
    { outcome: failed, error: failure },
  ].flatMap(({ outcome, error }) => {
    const how = outcome === answered ? "the answer" : "the failure";
    return [
      {
        name: `a download's start and ${how}`,
        before: [request],
        event: opening,
        outcome,
        shows: { eventFirst: { lines: [opening], error }, outcomeFirst: { lines: [opening], error } },
        // Ended before the log-out, it is forgotten; one that opens after the answer runs on.
        signedOut: { eventFirst: { lines: [] }, outcomeFirst: { lines: [opening] } },
      },
      {
        name: `a middle event and ${how}`,
        before: [request, event(opening)],
        event: middle,
        outcome,
        shows: { eventFirst: { lines: [opening, middle], error }, outcomeFirst: { lines: [middle], error } },
        signedOut: { eventFirst: { lines: [] }, outcomeFirst: { lines: [middle] } },
      },
      {
        name: `the final event and ${how}`,
        before: [request, event(opening)],
        event: final,
        outcome,
        shows: { eventFirst: { lines: [opening, final], error }, outcomeFirst: { lines: [final], error } },
        signedOut: { both: { lines: [] } },
      },
      {
        name: `a middle event and ${how}, signed out in between`,
        before: [request, event(opening), loggedOut],
        event: middle,
        outcome,
        // It ended while nobody was signed in: its lines and its end wait for the next session.
        shows: { eventFirst: { lines: [opening, middle], error }, outcomeFirst: { lines: [middle], error } },
        signedOut: { eventFirst: { lines: [] }, outcomeFirst: { lines: [middle] } },
      },
    ];
  }),
  {
    name: "the page's own download's start and a second request",
    before: [request],
    event: opening,
    outcome: secondRequest,
    shows: { both: { lines: [opening], error: alreadyRunning, running: true } },
    signedOut: { both: { lines: [opening], running: true } },
  },
  {
    name: "a middle event and a second request",
    before: [request, event(opening)],
    event: middle,
    outcome: secondRequest,
    shows: { both: { lines: [opening, middle], error: alreadyRunning, running: true } },
    signedOut: { both: { lines: [opening, middle], running: true } },
  },
  {
    name: "the final event and a second request",
    before: [request, event(opening)],
    event: final,
    outcome: secondRequest,
    // The notice stays until the page's call answers.
    shows: { both: { lines: [opening, final], error: alreadyRunning, running: true } },
    signedOut: { both: { lines: [], running: true } },
  },
];

const groups = [
  { name: "a running restore that the page did not start, heard before it asked", orders: notStartedByThePage([heard]) },
  { name: "a running restore that the page did not start and had not heard", orders: notStartedByThePage([]) },
  { name: "the page's own restore", orders: startedByThePage },
];

const shownFor = (shown: Shows, order: "eventFirst" | "outcomeFirst") => ("both" in shown ? shown.both : shown[order]);

describe("restore state, an event and an outcome in either order", () => {
  for (const group of groups) {
    describe(group.name, () => {
      for (const { name, before, event: line, outcome, between = [], shows, signedOut } of group.orders) {
        it(name, () => {
          const reached = {
            eventFirst: reach([...before, event(line), ...between, outcome]),
            outcomeFirst: reach([...before, outcome, ...between, event(line)]),
          };
          for (const order of ["eventFirst", "outcomeFirst"] as const) {
            expectScreen(reached[order], shownFor(shows, order), order);
            expectScreen(restoreReducer(reached[order], loggedOut), shownFor(signedOut, order), `${order}, then log-out`);
          }
          // The same facts leave the same state, so that whatever comes next meets them alike.
          if ("both" in shows && "both" in signedOut) expect(reached.outcomeFirst).toEqual(reached.eventFirst);
        });
      }
    });
  }
});

describe("restore state, a request after an earlier restore", () => {
  it("that fails before its restore sends anything shows none of the earlier restore's lines", () => {
    const earlier = [request, event(opening), event(final), answered];
    const next: RestoreInput[] = [secondRequest, { type: "failed", call: 2, message: failure }];
    expectScreen(reach([...earlier, ...next]), { lines: [], error: failure }, "failed");
  });
});
