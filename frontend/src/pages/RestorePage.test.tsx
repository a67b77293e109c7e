import { act, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { coreError, deferred, installHost, session, type Deferred, type FakeHost } from "../test/host";
import { device } from "../test/fixtures";
import { currentPath, renderSignedIn } from "../test/render";
import type { RestoreProgress } from "../lib/types";

const event = "restore://progress";
const idleText = "No restore in progress. Start one from the Devices page.";

function progress(step: string, message: string, done: boolean, current: number | null = null, total: number | null = null): RestoreProgress {
  return { step, message, done, current, total };
}

function lineTexts(): string[] {
  return screen.queryAllByTestId("progress-line").map((line) => line.textContent ?? "");
}

type App = Awaited<ReturnType<typeof renderSignedIn>>;

async function logOut(app: App) {
  await app.user.click(screen.getByRole("button", { name: "Log out" }));
  await screen.findByText("Welcome back");
}

async function logIn(app: App) {
  await app.user.type(screen.getByLabelText("Email"), "ana@example.com");
  await app.user.type(screen.getByLabelText("Password"), "correct horse");
  await app.user.click(screen.getByRole("button", { name: "Log in" }));
  await screen.findByText("Here's the state of your workspace.");
}

async function startRestoreFromDevices(app: App) {
  await app.user.click(screen.getByRole("link", { name: "Devices" }));
  const card = (await screen.findAllByTestId("device-card"))[0];
  await app.user.click(within(card).getByRole("button", { name: "Restore" }));
}

// A restore started from the devices screen, its call made.
async function startRestore(app: App, host: FakeHost) {
  await startRestoreFromDevices(app);
  await waitFor(() => expect(host.callsOf("run_restore")).toHaveLength(1));
}

// The same, running, with its first line received.
async function startRunningRestore(app: App, host: FakeHost) {
  await startRestore(app, host);
  act(() => host.emit(event, progress("fetch", "Downloading snapshot...", false)));
}

// A signed-in page whose restore, started by START, keeps its call open until the test ends it.
async function holdRestore(start: (app: App, host: FakeHost) => Promise<void> = startRestore) {
  const pending = deferred<null>();
  const host = installHost({ list_devices: () => [device()], run_restore: () => pending.promise });
  const app = await renderSignedIn();
  await start(app, host);
  return { pending, host, app };
}

// Ends a held restore's call with FAILURE, or with success when there is none, and lets the page
// take the answer.
async function endRestore(pending: Deferred<null>, failure: string | null = null) {
  await act(async () => {
    if (failure === null) pending.resolve(null);
    else pending.reject(failure);
    await pending.promise.catch(() => {});
  });
}

// What the window could show after each task from a click on the device card's "Restore" on, the
// way a browser paints between tasks: the main area's text whenever it changed, until "Starting
// restore..." has shown and the page has settled. Outside act, so that React schedules its work as
// it does in a browser and a render that its effects put right later is seen as it was.
async function framesAfterRestoreClick(app: App): Promise<string[]> {
  await app.user.click(screen.getByRole("link", { name: "Devices" }));
  const card = (await screen.findAllByTestId("device-card"))[0];
  const button = within(card).getByRole("button", { name: "Restore" });
  const frames: string[] = [];
  const take = () => {
    const text = document.querySelector("main")?.textContent ?? "";
    if (frames.at(-1) !== text) frames.push(text);
  };
  const observer = new MutationObserver(take);
  observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  const actEnvironment = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
  const wasAct = actEnvironment.IS_REACT_ACT_ENVIRONMENT;
  actEnvironment.IS_REACT_ACT_ENVIRONMENT = false;
  const turn = () => new Promise((done) => setTimeout(done, 0));
  try {
    button.click();
    for (let turns = 0; turns < 200 && !frames.some((text) => text.includes("Starting restore...")); turns++) await turn();
    // A few more turns: the request's own updates, should any still come.
    for (let turns = 0; turns < 20; turns++) await turn();
  } finally {
    observer.disconnect();
    actEnvironment.IS_REACT_ACT_ENVIRONMENT = wasAct;
  }
  return frames.filter((text) => text.includes("Live progress of your workspace restoration."));
}

describe("restore screen", () => {
  it("reached from the sidebar starts nothing", async () => {
    const host = installHost();
    const app = await renderSignedIn();
    await app.user.click(screen.getByRole("link", { name: "Restore" }));
    expect(await screen.findByText(idleText)).toBeInTheDocument();
    await waitFor(() => expect(host.listenerCount(event)).toBe(1));
    expect(host.callsOf("run_restore")).toEqual([]);
  });

  it("subscribes before it starts, shows the lines as they come, and ends on success", async () => {
    const { pending, host } = await holdRestore();
    expect(host.log.indexOf(`listen:${event}`)).toBeLessThan(host.log.indexOf("invoke:run_restore"));
    expect(host.callsOf("run_restore")[0]).toEqual({ deviceId: "device-1", accessToken: session.access_token });
    expect(screen.getByText("Starting restore...")).toBeInTheDocument();
    expect(screen.queryByText(idleText)).not.toBeInTheDocument();

    act(() => {
      host.emit(event, progress("fetch", "Downloading snapshot...", false));
      host.emit(event, progress("fetch", "Snapshot downloaded successfully.", true));
      host.emit(event, progress("apps", "Preparing applications...", false, 0, 2));
      host.emit(event, progress("apps", "✓ Slack already installed", false, 1, 2));
    });
    expect(lineTexts()).toEqual([
      "Downloading snapshot...",
      "Snapshot downloaded successfully.",
      "[0/2]Preparing applications...",
      "[1/2]✓ Slack already installed",
    ]);
    // "Starting restore..." stays for the whole run, not only at its start.
    expect(screen.getByText("Starting restore...")).toBeInTheDocument();

    act(() => host.emit(event, progress("done", "Restore completed successfully.", true)));
    pending.resolve(null);
    await waitFor(() => expect(screen.queryByText("Starting restore...")).not.toBeInTheDocument());
    expect(screen.getByText("Restore completed successfully.").parentElement).toHaveClass("text-success");
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });

  // Until its request lands the screen must neither show another restore's lines nor say that none
  // runs: the window keeps such a frame up for as long as its next one takes to draw.
  const firstFrames = [
    { name: "the session's first restore", earlier: false },
    { name: "a restore after one that ended", earlier: true },
  ];
  for (const { name, earlier } of firstFrames) {
    it(`from its first frame on, ${name} shows as starting, with no earlier lines`, async () => {
      const restores = [deferred<null>(), deferred<null>()];
      const calls = [...restores];
      const host = installHost({ list_devices: () => [device()], run_restore: () => calls.shift()?.promise });
      const app = await renderSignedIn();
      if (earlier) {
        await startRunningRestore(app, host);
        act(() => host.emit(event, progress("done", "Restore completed successfully.", true)));
        await endRestore(restores[0]);
        expect(lineTexts()).toEqual(["Downloading snapshot...", "Restore completed successfully."]);
      }

      const frames = await framesAfterRestoreClick(app);
      expect(frames.length).toBeGreaterThan(0);
      expect(frames[0]).toContain("Starting restore...");
      for (const frame of frames) {
        expect(frame).not.toContain(idleText);
        expect(frame).not.toContain("Downloading snapshot...");
        expect(frame).not.toContain("Restore completed successfully.");
      }
      expect(host.callsOf("run_restore")).toHaveLength(earlier ? 2 : 1);
      expect(lineTexts()).toEqual([]);
    });
  }

  it("keeps its lines and shows the core's text when a step fails", async () => {
    const { pending, host } = await holdRestore();
    act(() => {
      host.emit(event, progress("fetch", "Downloading snapshot...", false));
      host.emit(event, progress("fetch", "Snapshot downloaded successfully.", true));
      host.emit(event, progress("brew", "Installing Homebrew and packages...", false));
      host.emit(event, progress("brew", "Homebrew packages restored.", true));
      host.emit(event, progress("git", "Restoring Git configuration...", false));
    });
    await endRestore(pending, "Failed to write ~/.gitconfig: Permission denied (os error 13)");
    expect(await screen.findByRole("alert")).toHaveTextContent(
      "Failed to write ~/.gitconfig: Permission denied (os error 13)",
    );
    expect(lineTexts()).toHaveLength(5);
    expect(screen.getByText("Restoring Git configuration...").parentElement).toHaveClass("text-text");
    expect(screen.queryByText("Starting restore...")).not.toBeInTheDocument();
  });

  it("does not start again for the device it last started", async () => {
    const host = installHost({ list_devices: () => [device()], run_restore: () => new Promise(() => {}) });
    const app = await renderSignedIn();
    await startRunningRestore(app, host);

    // The sidebar link carries no device: the screen and its running restore stay as they are.
    await app.user.click(screen.getByRole("link", { name: "Restore" }));
    expect(lineTexts()).toEqual(["Downloading snapshot..."]);
    expect(screen.getByText("Starting restore...")).toBeInTheDocument();

    // Arriving again with a device while it runs starts nothing new, and says why.
    await app.user.click(screen.getByText("go-restore-device-1"));
    expect(currentPath()).toBe("/restore");
    expect(await screen.findByRole("alert")).toHaveTextContent("A restore is already running.");
    expect(lineTexts()).toEqual(["Downloading snapshot..."]);
    expect(screen.getByText("Starting restore...")).toBeInTheDocument();
    expect(host.callsOf("run_restore")).toHaveLength(1);
  });

  it("shows Missing access token for restore instead of starting with a blank token", async () => {
    const host = installHost({
      login: () => ({ ...session, access_token: " \t " }),
      list_devices: () => [device()],
    });
    const app = await renderSignedIn();
    // The devices screen offers no list with a blank token; arrive with a device in the state.
    await app.user.click(screen.getByText("go-restore-device-1"));
    expect(await screen.findByRole("alert")).toHaveTextContent("Missing access token for restore");
    expect(host.callsOf("run_restore")).toEqual([]);
    expect(screen.getByText(idleText)).toBeInTheDocument();
  });

  it("keeps one subscription for the window, across log-out and log-in", async () => {
    const host = installHost({ list_devices: () => [] });
    const app = await renderSignedIn();
    // In place before any restore: leaving the screen, or never reaching it, keeps it.
    await waitFor(() => expect(host.listenerCount(event)).toBe(1));
    await app.user.click(screen.getByRole("link", { name: "Restore" }));
    await app.user.click(screen.getByRole("link", { name: "Devices" }));
    await app.user.click(screen.getByRole("link", { name: "Restore" }));
    await logOut(app);
    await logIn(app);
    expect(host.listenerCount(event)).toBe(1);
    expect(host.log.filter((entry) => entry === `listen:${event}`)).toHaveLength(1);
    app.unmount();
    await waitFor(() => expect(host.listenerCount(event)).toBe(0));
  });

  it("outlives the screen: the lines, the run and its end are there whenever it is reached", async () => {
    const pending = deferred<null>();
    const restores = [pending.promise, new Promise<null>(() => {})];
    const host = installHost({ list_devices: () => [device()], run_restore: () => restores.shift() });
    const app = await renderSignedIn();
    await startRunningRestore(app, host);

    // Away on the dashboard while the core goes on.
    await app.user.click(screen.getByRole("link", { name: "Dashboard" }));
    act(() => host.emit(event, progress("fetch", "Snapshot downloaded successfully.", true)));
    await app.user.click(screen.getByRole("link", { name: "Restore" }));
    expect(screen.getByText("Starting restore...")).toBeInTheDocument();
    expect(screen.queryByText(idleText)).not.toBeInTheDocument();
    expect(lineTexts()).toEqual(["Downloading snapshot...", "Snapshot downloaded successfully."]);

    // It ends while the user is elsewhere; its last line waits for them.
    await app.user.click(screen.getByRole("link", { name: "Dashboard" }));
    act(() => host.emit(event, progress("done", "Restore completed successfully.", true)));
    await endRestore(pending);
    await app.user.click(screen.getByRole("link", { name: "Restore" }));
    expect(lineTexts()).toEqual([
      "Downloading snapshot...",
      "Snapshot downloaded successfully.",
      "Restore completed successfully.",
    ]);
    expect(screen.queryByText("Starting restore...")).not.toBeInTheDocument();
    expect(host.callsOf("run_restore")).toHaveLength(1);

    // A device's "Restore" after the end starts the next one, for the same device too.
    await startRestoreFromDevices(app);
    await waitFor(() => expect(host.callsOf("run_restore")).toHaveLength(2));
    expect(lineTexts()).toEqual([]);
    expect(screen.getByText("Starting restore...")).toBeInTheDocument();
  });

  it("a failure that comes while the screen is away shows in the error line on return", async () => {
    const { pending, app } = await holdRestore(startRunningRestore);
    await app.user.click(screen.getByRole("link", { name: "Settings" }));
    await endRestore(pending, "No valid snapshot found for device device-1. Last error: no snapshots found");
    await app.user.click(screen.getByRole("link", { name: "Restore" }));
    expect(screen.getByRole("alert")).toHaveTextContent("No valid snapshot found for device device-1.");
    expect(lineTexts()).toEqual(["Downloading snapshot..."]);
    expect(screen.queryByText("Starting restore...")).not.toBeInTheDocument();
  });

  it("a second Restore while one runs keeps the running one; its end replaces the notice", async () => {
    const pending = deferred<null>();
    const host = installHost({
      list_devices: () => [device(), device({ id: "device-2", device_name: "Work iMac" })],
      run_restore: () => pending.promise,
    });
    const app = await renderSignedIn();
    await startRunningRestore(app, host);

    await app.user.click(screen.getByRole("link", { name: "Devices" }));
    const other = (await screen.findAllByTestId("device-card"))[1];
    await app.user.click(within(other).getByRole("button", { name: "Restore" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("A restore is already running.");
    expect(lineTexts()).toEqual(["Downloading snapshot..."]);
    expect(screen.getByText("Starting restore...")).toBeInTheDocument();
    expect(host.callsOf("run_restore")).toEqual([{ deviceId: "device-1", accessToken: session.access_token }]);

    act(() => host.emit(event, progress("done", "Restore completed successfully.", true)));
    await endRestore(pending);
    await waitFor(() => expect(screen.queryByText("Starting restore...")).not.toBeInTheDocument());
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
    expect(lineTexts()).toEqual(["Downloading snapshot...", "Restore completed successfully."]);
  });

  it("a restore that runs at log-out is shown running to the next session; its notice ends with it", async () => {
    const { pending, host, app } = await holdRestore(startRunningRestore);
    await logOut(app);
    // Its lines keep coming while nobody is signed in.
    act(() => host.emit(event, progress("fetch", "Snapshot downloaded successfully.", true)));
    await logIn(app);

    await app.user.click(screen.getByRole("link", { name: "Restore" }));
    expect(screen.getByText("Starting restore...")).toBeInTheDocument();
    expect(screen.queryByText(idleText)).not.toBeInTheDocument();
    expect(lineTexts()).toEqual(["Downloading snapshot...", "Snapshot downloaded successfully."]);

    await startRestoreFromDevices(app);
    expect(await screen.findByRole("alert")).toHaveTextContent("A restore is already running.");
    expect(screen.queryByText(idleText)).not.toBeInTheDocument();
    act(() => host.emit(event, progress("brew", "Installing Homebrew and packages...", false)));
    expect(lineTexts()).toEqual([
      "Downloading snapshot...",
      "Snapshot downloaded successfully.",
      "Installing Homebrew and packages...",
    ]);
    expect(host.callsOf("run_restore")).toHaveLength(1);

    act(() => host.emit(event, progress("done", "Restore completed successfully.", true)));
    await endRestore(pending);
    await waitFor(() => expect(screen.queryByText("Starting restore...")).not.toBeInTheDocument());
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
    await app.user.click(screen.getByRole("link", { name: "Dashboard" }));
    await app.user.click(screen.getByRole("link", { name: "Restore" }));
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
    expect(lineTexts().at(-1)).toBe("Restore completed successfully.");
  });

  it("log-out forgets a restore that has ended, and its error", async () => {
    const { pending, app } = await holdRestore(startRunningRestore);
    await endRestore(pending, "Homebrew is required to restore applications");
    expect(await screen.findByRole("alert")).toHaveTextContent("Homebrew is required to restore applications");
    await logOut(app);
    await logIn(app);
    await app.user.click(screen.getByRole("link", { name: "Restore" }));
    expect(screen.getByText(idleText)).toBeInTheDocument();
    expect(lineTexts()).toEqual([]);
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });

  const endings = [
    { name: "succeeds", failure: null },
    { name: "fails", failure: "Failed to restore VS Code extensions" },
  ];
  for (const { name, failure } of endings) {
    it(`a restore that ${name} while nobody is signed in shows its end to the next session only`, async () => {
      const { pending, host, app } = await holdRestore(startRunningRestore);
      await logOut(app);
      act(() => host.emit(event, progress("fetch", "Snapshot downloaded successfully.", true)));
      await endRestore(pending, failure);

      await logIn(app);
      await app.user.click(screen.getByRole("link", { name: "Restore" }));
      expect(lineTexts()).toEqual(["Downloading snapshot...", "Snapshot downloaded successfully."]);
      expect(screen.queryByText("Starting restore...")).not.toBeInTheDocument();
      if (failure === null) expect(screen.queryByRole("alert")).not.toBeInTheDocument();
      else expect(screen.getByRole("alert")).toHaveTextContent(failure);

      await logOut(app);
      await logIn(app);
      await app.user.click(screen.getByRole("link", { name: "Restore" }));
      expect(screen.getByText(idleText)).toBeInTheDocument();
      expect(screen.queryByRole("alert")).not.toBeInTheDocument();
    });
  }

  // A page loaded anew while a restore runs in the core hears it from the middle on.
  it("shows a restore that it did not start as it comes; the core refuses a second; its end takes the notice away", async () => {
    const host = installHost({ list_devices: () => [device()], run_restore: () => coreError("A restore is already running.") });
    const app = await renderSignedIn();
    await app.user.click(screen.getByRole("link", { name: "Restore" }));
    expect(screen.getByText(idleText)).toBeInTheDocument();

    // Before its next event the page knows of it only what the core said.
    await startRestoreFromDevices(app);
    expect(await screen.findByRole("alert")).toHaveTextContent("A restore is already running.");
    expect(host.callsOf("run_restore")).toHaveLength(1);
    expect(screen.queryByText(idleText)).not.toBeInTheDocument();
    act(() => host.emit(event, progress("brew", "Installing Homebrew and packages...", false)));
    expect(lineTexts()).toEqual(["Installing Homebrew and packages..."]);
    expect(screen.getByRole("alert")).toHaveTextContent("A restore is already running.");
    act(() => {
      host.emit(event, progress("brew", "Homebrew packages restored.", true));
      host.emit(event, progress("apps", "Preparing applications...", false, 0, 2));
    });
    expect(screen.getByRole("alert")).toHaveTextContent("A restore is already running.");
    act(() => host.emit(event, progress("done", "Restore completed, but 1 of its items could not be installed.", true)));
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
    expect(lineTexts()).toEqual([
      "Installing Homebrew and packages...",
      "Homebrew packages restored.",
      "[0/2]Preparing applications...",
      "Restore completed, but 1 of its items could not be installed.",
    ]);
    expect(screen.queryByText("Starting restore...")).not.toBeInTheDocument();

    // The page never refuses on its own for a restore that it did not start: the next one goes to the core.
    act(() => host.emit(event, progress("python", "Restoring Python packages...", false)));
    await startRestoreFromDevices(app);
    await waitFor(() => expect(host.callsOf("run_restore")).toHaveLength(2));
    expect(await screen.findByRole("alert")).toHaveTextContent("A restore is already running.");
    expect(lineTexts()).toEqual(["Restoring Python packages..."]);
  });

  it("a request that the core refuses shows the running restore, with what came while it was asked", async () => {
    const { pending: refused, host } = await holdRestore(async (app, host) => {
      act(() => host.emit(event, progress("brew", "Homebrew packages restored.", true)));
      await startRestore(app, host);
    });
    // Until the core answers, the screen shows its own restore starting; a download's start that
    // comes meanwhile is taken for it.
    expect(screen.getByText("Starting restore...")).toBeInTheDocument();
    act(() => host.emit(event, progress("git", "Restoring Git configuration...", false)));
    expect(lineTexts()).toEqual([]);
    await endRestore(refused, "A restore is already running.");
    expect(await screen.findByRole("alert")).toHaveTextContent("A restore is already running.");
    expect(lineTexts()).toEqual(["Homebrew packages restored.", "Restoring Git configuration..."]);
    expect(screen.queryByText("Starting restore...")).not.toBeInTheDocument();
    act(() => host.emit(event, progress("done", "Restore completed successfully.", true)));
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
    expect(lineTexts().at(-1)).toBe("Restore completed successfully.");
  });


  // The core sends a restore's final event before it lets its claim go, and the window sends events
  // before an answer: a refusal can follow the end of the restore that it was refused for.
  const endsBeforeRefusal = [
    { name: "whose lines the page had heard", earlier: [progress("brew", "Installing Homebrew and packages...", false)] },
    { name: "that the page had not heard", earlier: [] },
  ];
  for (const { name, earlier } of endsBeforeRefusal) {
    it(`a refusal answered after the end of a running restore ${name} shows that end, with no notice`, async () => {
      const { pending: refused, host } = await holdRestore(async (app, host) => {
        act(() => earlier.forEach((line) => host.emit(event, line)));
        await startRestore(app, host);
      });
      act(() => host.emit(event, progress("done", "Restore completed successfully.", true)));
      await endRestore(refused, "A restore is already running.");
      await waitFor(() => expect(screen.queryByText("Starting restore...")).not.toBeInTheDocument());
      expect(lineTexts()).toEqual([...earlier.map((line) => line.message), "Restore completed successfully."]);
      expect(screen.queryByRole("alert")).not.toBeInTheDocument();
    });
  }
  it("a restore that it did not start and that still runs at log-out stays for the next session", async () => {
    const host = installHost({ list_devices: () => [device()] });
    const app = await renderSignedIn();
    act(() => host.emit(event, progress("vscode", "Restoring VS Code extensions...", false)));
    await logOut(app);
    await logIn(app);
    await app.user.click(screen.getByRole("link", { name: "Restore" }));
    expect(lineTexts()).toEqual(["Restoring VS Code extensions..."]);
    act(() => host.emit(event, progress("done", "Restore completed successfully.", true)));
    await logOut(app);
    await logIn(app);
    await app.user.click(screen.getByRole("link", { name: "Restore" }));
    expect(screen.getByText(idleText)).toBeInTheDocument();
  });

  const historyCases = [
    { name: "in the same session", newSession: false },
    { name: "after log-out and log-in", newSession: true },
  ];
  for (const { name, newSession } of historyCases) {
    it(`going back into a device's Restore entry ${name} starts nothing`, async () => {
      const host = installHost({ list_devices: () => [device()], run_restore: () => null });
      const app = await renderSignedIn();
      await startRestoreFromDevices(app);
      await waitFor(() => expect(screen.queryByText("Starting restore...")).not.toBeInTheDocument());
      // The dashboard's entry is the one that a log-out replaces with the log-in screen.
      await app.user.click(screen.getByRole("link", { name: "Dashboard" }));
      if (newSession) {
        await logOut(app);
        await logIn(app);
        await app.user.click(screen.getByText("go-back"));
        expect(currentPath()).toBe("/login");
      }
      await app.user.click(screen.getByText("go-back"));
      expect(currentPath()).toBe("/restore");
      await screen.findByText("Live progress of your workspace restoration.");
      expect(screen.queryByText("Starting restore...")).not.toBeInTheDocument();
      expect(host.callsOf("run_restore")).toHaveLength(1);
    });
  }

  const subscriptionFailures = [
    { name: "fails once: the request subscribes again and restores", always: false },
    { name: "keeps failing: the screen says so and runs nothing", always: true },
  ];
  for (const { name, always } of subscriptionFailures) {
    it(`a subscription that ${name}`, async () => {
      const host = installHost({ list_devices: () => [device()], run_restore: () => new Promise(() => {}) });
      const refusal = "event listening is not allowed here";
      const listen = vi.mocked(host.host.listen);
      if (always) listen.mockRejectedValue(refusal);
      else listen.mockRejectedValueOnce(refusal);
      const app = await renderSignedIn();
      await startRestoreFromDevices(app);
      await waitFor(() => expect(listen).toHaveBeenCalledTimes(2));
      if (always) {
        expect(await screen.findByRole("alert")).toHaveTextContent(`Could not follow the restore's progress: ${refusal}`);
        expect(screen.queryByText("Starting restore...")).not.toBeInTheDocument();
        expect(host.callsOf("run_restore")).toEqual([]);
      } else {
        await waitFor(() => expect(host.callsOf("run_restore")).toHaveLength(1));
        act(() => host.emit(event, progress("fetch", "Downloading snapshot...", false)));
        expect(lineTexts()).toEqual(["Downloading snapshot..."]);
        expect(screen.getByText("Starting restore...")).toBeInTheDocument();
        expect(screen.queryByRole("alert")).not.toBeInTheDocument();
      }
    });
  }
});
