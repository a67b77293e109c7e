// The whole application in Chromium: the built page, the real core behind the bridge, the
// stand-in backend and a pretend Mac.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { machine } from "./fake-tools.mjs";
import { artifactsDir, startFixture } from "./fixture.mjs";

const email = `e2e-${Date.now()}@example.com`;
const password = "correct-horse-42";
const timeout = 60_000;

let fx;

async function eventually(check, what, ms = 15_000) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`${what}: ${last?.message ?? last}`);
    await new Promise((done) => setTimeout(done, 100));
  }
}

// Runs `body` with the fake Mac's flag file `name` in place (see fake-tools.mjs), holding
// `content`, and removes it after.
async function withFakeFlag(name, body, content = "") {
  const flag = join(fx.fake.state, name);
  writeFileSync(flag, content);
  try {
    await body();
  } finally {
    rmSync(flag, { force: true });
  }
}

async function cardValues(page) {
  return page.$$eval('[data-testid="dashboard-card"]', (cards) =>
    Object.fromEntries(cards.map((card) => [card.children[0].textContent, card.children[1].textContent])),
  );
}

async function progressLines(page) {
  return page.$$eval('[data-testid="progress-line"]', (lines) => lines.map((line) => line.textContent));
}

// Resolves once the core has sent a progress event whose message is `message`.
function coreSends(message) {
  return new Promise((resolve) => {
    const stop = fx.driver.onEvent((event, payload) => {
      if (event === "restore://progress" && payload?.message === message) {
        stop();
        resolve();
      }
    });
  });
}

// The WCAG contrast ratio of an element's text against what is drawn behind it: the backgrounds
// of the element and of its ancestors down to the first opaque one, a translucent hover fill
// laid over what is under it. Colours of any notation are read back through a canvas.
async function textContrast(locator, { hovered }) {
  const page = locator.page();
  if (hovered) await locator.hover();
  else await page.mouse.move(0, 0);
  await page.waitForTimeout(400);  // the colour transitions
  return locator.evaluate((element) => {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1;
    const context = canvas.getContext("2d", { willReadFrequently: true });
    const rgba = (colour) => {
      context.clearRect(0, 0, 1, 1);
      context.fillStyle = colour;
      context.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = context.getImageData(0, 0, 1, 1).data;
      return [r, g, b, a / 255];
    };
    const style = getComputedStyle(element);
    const text = rgba(style.color);
    if (text[3] !== 1) throw new Error(`the text colour ${style.color} is not opaque`);
    const layers = [];
    for (let node = element; node !== null; node = node.parentElement) {
      const layer = rgba(getComputedStyle(node).backgroundColor);
      if (layer[3] > 0) layers.push(layer);
      if (layer[3] === 1) break;
    }
    if (layers.length === 0 || layers.at(-1)[3] !== 1) throw new Error("nothing opaque behind the text");
    const behind = layers
      .slice(0, -1)
      .reduceRight((under, [r, g, b, a]) => [r, g, b].map((v, i) => v * a + under[i] * (1 - a)), layers.at(-1));
    const luminance = (rgb) => {
      const [r, g, b] = rgb.slice(0, 3).map((v) => {
        const c = v / 255;
        return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const [high, low] = [luminance(text), luminance(behind)].sort((x, y) => y - x);
    const shown = (rgb) => `rgb(${rgb.slice(0, 3).map(Math.round).join(", ")})`;
    return { ratio: (high + 0.05) / (low + 0.05), color: shown(text), background: shown(behind) };
  });
}

async function openDevicesAndRestore(page) {
  await page.getByRole("link", { name: "Devices" }).click();
  const card = page.getByTestId("device-card").filter({ hasText: machine.deviceName });
  await card.waitFor();
  await card.getByRole("button", { name: "Restore" }).click();
  await page.waitForURL("**/restore");
}

const idleText = "No restore in progress. Start one from the Devices page.";

// The sidebar's "Log out", then a log-in again as the same user, ending on the dashboard.
async function logOutAndIn(page) {
  await page.getByRole("button", { name: "Log out" }).click();
  await page.getByText("Welcome back").waitFor();
  await page.getByLabel("Email").fill(email);
  await page.getByLabel("Password").fill(password);
  await page.getByRole("button", { name: "Log in" }).click();
  await page.getByText(`Welcome, ${email}`).waitFor({ timeout: 20_000 });
}

function restoreCalls() {
  return fx.calls.filter((call) => call.cmd === "run_restore").length;
}

// Records, from now on, the main area's text and progress lines whenever they change: at every
// animation frame (what was painted) and after every task that changed the page (what a frame
// could have painted, had one come then; a stale screen that lasts one task is painted by chance).
// `stop` ends the recording and answers the states in order.
async function recordFrames(page) {
  await page.evaluate(() => {
    const frames = [];
    const state = { frames, recording: true, observer: null };
    window.__ostriloFrames = state;
    const record = () => {
      const text = document.querySelector("main")?.innerText ?? "";
      const lines = [...document.querySelectorAll('[data-testid="progress-line"]')].map((line) => line.textContent);
      if (frames.at(-1)?.text !== text) frames.push({ text, lines });
    };
    const everyFrame = () => {
      record();
      if (state.recording) requestAnimationFrame(everyFrame);
    };
    requestAnimationFrame(everyFrame);
    state.observer = new MutationObserver(record);
    state.observer.observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  return {
    stop: () =>
      page.evaluate(() => {
        const state = window.__ostriloFrames;
        state.recording = false;
        state.observer.disconnect();
        return state.frames;
      }),
  };
}

// A device's "Restore" filmed frame by frame until the restore has ended: the first frame of the
// Restore screen already says "Starting restore..." with none of an earlier restore's lines, and
// no frame before it shows an earlier restore's end or says that none runs.
async function restoreFilmedFromItsFirstFrame(page) {
  await page.getByRole("link", { name: "Devices" }).click();
  const card = page.getByTestId("device-card").filter({ hasText: machine.deviceName });
  await card.waitFor();
  const ended = coreSends("Restore completed successfully.");
  const film = await recordFrames(page);
  await card.getByRole("button", { name: "Restore" }).click();
  await ended;
  await eventually(async () => assert.equal(await page.getByText("Starting restore...").count(), 0), "the run ends");
  const frames = await film.stop();
  const shown = (frames) => frames.map((frame, index) => `frame ${index}: ${frame.text.replace(/\s+/g, " ")}`).join("\n");
  const onScreen = frames.findIndex((frame) => frame.text.includes("Live progress of your workspace restoration."));
  assert.ok(onScreen >= 0, `the Restore screen never showed:\n${shown(frames)}`);
  const first = frames[onScreen];
  assert.ok(first.text.includes("Starting restore..."), `its first frame:\n${shown([first])}`);
  const last = frames.at(-1).lines;
  assert.deepEqual(first.lines, last.slice(0, first.lines.length), "the first frame's lines are this restore's");
  const starts = frames.findIndex((frame) => frame.text.includes("Starting restore..."));
  for (const frame of frames.slice(0, starts + 1)) {
    assert.ok(!frame.text.includes(idleText) && !frame.text.includes("Restore completed"), `before it starts:\n${shown(frames)}`);
  }
  assert.equal(last.at(-1), "Restore completed successfully.", shown(frames.slice(-1)));
}

describe("Ostrilo end to end", () => {
  before(async () => {
    fx = await startFixture();
  }, { timeout });

  after(async () => {
    if (fx) {
      writeFileSync(join(artifactsDir, "page-console.log"), fx.consoleLines.join("\n") + "\n");
      await fx.stop();
    }
  });

  test("opens on the log-in screen", { timeout }, async () => {
    await fx.page.goto(fx.server.url + "/");
    await fx.page.getByText("Welcome back").waitFor();
    assert.equal(new URL(fx.page.url()).pathname, "/login");
  });

  test("refuses a seven-character password before anything is sent", { timeout }, async () => {
    const { page } = fx;
    await page.getByRole("link", { name: "Register" }).click();
    await page.getByLabel("Email").fill(email);
    await page.getByLabel("Password").fill("1234567");
    await page.getByRole("button", { name: "Create account" }).click();
    await page.waitForTimeout(300);
    assert.equal(new URL(page.url()).pathname, "/register");
    assert.deepEqual(fx.calls.filter((call) => call.cmd === "register"), []);
  });

  test("registers and lands on the dashboard signed in", { timeout }, async () => {
    const { page } = fx;
    await page.getByLabel("Password").fill(password);
    await page.getByRole("button", { name: "Create account" }).click();
    await page.getByText(`Welcome, ${email}`).waitFor({ timeout: 20_000 });
    assert.equal(new URL(page.url()).pathname, "/dashboard");
    const values = await cardValues(page);
    assert.equal(values["Current Device"], "Not scanned yet");
    assert.equal(values["Last Scan"], "Never");
    assert.ok(await page.getByRole("button", { name: "Upload Snapshot" }).isDisabled());
    const logged = fx.consoleLines.find((line) => line.includes("REGISTER RESPONSE:"));
    assert.ok(logged, "the registration is logged");
    assert.ok(!fx.consoleLines.some((line) => /eyJ[\w-]{10,}/.test(line)), "no token in the console");
  });

  test("scans this machine and shows it on the cards", { timeout }, async () => {
    const { page } = fx;
    await page.getByRole("button", { name: "Scan Computer" }).click();
    await page.getByText(machine.deviceName).waitFor({ timeout: 30_000 });
    const values = await cardValues(page);
    assert.deepEqual(
      { ...values, "Last Scan": undefined },
      {
        "Current Device": machine.deviceName,
        "Last Scan": undefined,
        "Operating System": "macOS",
        "OS Version": machine.osVersion,
        CPU: machine.cpu,
        RAM: `${machine.ramGb} GB`,
        Disk: `${machine.diskGb} GB`,
        Applications: String(machine.applications.length),
        "VS Code Extensions": String(machine.extensions.length),
      },
    );
    assert.notEqual(values["Last Scan"], "Never");
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("snapshot")));
    assert.equal(stored.hostname, machine.hostname);
  });

  test("uploads the snapshot and shows the success toast", { timeout }, async () => {
    const { page } = fx;
    await page.getByRole("button", { name: "Upload Snapshot" }).click();
    await page.getByText("Snapshot uploaded successfully!").waitFor({ timeout: 30_000 });
    assert.equal(await page.getByRole("alert").count(), 0, "no error line");
    await eventually(
      async () => assert.equal(await page.getByText("Uploading snapshot...").count(), 0),
      "the loading toast is replaced",
    );
    await page.mouse.move(0, 0);
    await page.screenshot({ path: join(artifactsDir, "dashboard.png"), fullPage: true });
    assert.ok(existsSync(join(artifactsDir, "dashboard.png")));
  });

  test("lists this machine on the devices screen", { timeout }, async () => {
    const { page } = fx;
    await page.getByRole("link", { name: "Devices" }).click();
    const card = page.getByTestId("device-card").filter({ hasText: machine.deviceName });
    await card.waitFor({ timeout: 20_000 });
    const text = await card.textContent();
    for (const part of [`macOS ${machine.osVersion}`, `Hostname: ${machine.hostname}`, `CPU: ${machine.cpu}`, `RAM: ${machine.ramGb} GB`, `Disk: ${machine.diskGb} GB`]) {
      assert.ok(text.includes(part), `${part} in ${text}`);
    }
  });

  // The first film's restore ends before the second starts, its lines still on the screen.
  for (const which of ["the session's first restore", "a restore after an ended one"]) {
    test(`from its first frame, a device's Restore shows ${which} starting`, { timeout }, async () => {
      await restoreFilmedFromItsFirstFrame(fx.page);
    });
  }

  test("restores the device line by line to the end", { timeout }, async () => {
    const { page } = fx;
    await openDevicesAndRestore(page);
    await page.getByText("Restore completed successfully.").waitFor({ timeout: 45_000 });
    await eventually(async () => assert.equal(await page.getByText("Starting restore...").count(), 0), "the run ends");
    const lines = await progressLines(page);
    const n = machine.applications.length;
    assert.deepEqual(lines.slice(0, 7), [
      "Downloading snapshot...",
      "Snapshot downloaded successfully.",
      "Installing Homebrew and packages...",
      "Homebrew packages restored.",
      "Restoring Git configuration...",
      "Git configuration restored.",
      `[0/${n}]Preparing applications...`,
    ]);
    assert.ok(lines.includes(`[${n}/${n}]Applications complete. Installed: 0. Already installed: ${n}.`), lines.join("\n"));
    assert.equal(lines.at(-1), "Restore completed successfully.");
    assert.equal(await page.getByRole("alert").count(), 0);
    await page.screenshot({ path: join(artifactsDir, "restore.png"), fullPage: true });
  });

  test("a failing restore keeps its lines and shows the core's message", { timeout }, async () => {
    const { page } = fx;
    await withFakeFlag("fail-which", async () => {
      await openDevicesAndRestore(page);
      const alert = page.getByRole("alert");
      await alert.waitFor({ timeout: 45_000 });
      assert.equal(await alert.textContent(), "Homebrew is required to restore applications");
      const lines = await progressLines(page);
      assert.equal(lines.at(-1), `[0/${machine.applications.length}]Preparing applications...`);
      assert.equal(lines.length, 7);
      assert.equal(await page.getByText("Starting restore...").count(), 0);
      await page.screenshot({ path: join(artifactsDir, "restore-failed.png"), fullPage: true });
    });
  });

  test("a restore whose installs fail shows each item it passed over and no success", { timeout }, async () => {
    const { page } = fx;
    await withFakeFlag("fail-installs", async () => {
      await openDevicesAndRestore(page);
      const last = "Restore completed, but 9 of its items could not be installed.";
      await page.getByText(last).waitFor({ timeout: 45_000 });
      await eventually(async () => assert.equal(await page.getByText("Starting restore...").count(), 0), "the run ends");
      const lines = await progressLines(page);
      const between = (start, end) => {
        const from = lines.indexOf(start);
        assert.ok(from >= 0 && lines.indexOf(end) > from, `${start} … ${end} in\n${lines.join("\n")}`);
        return lines.slice(from + 1, lines.indexOf(end));
      };
      const brew = (args) => `brew [${args.map((arg) => JSON.stringify(arg)).join(", ")}] failed with status exit status: 1`;
      assert.deepEqual(between("Installing Homebrew and packages...", "Homebrew packages restored."), [
        `Failed to install Homebrew package git: ${brew(["install", "git"])}`,
        `Failed to install Homebrew package wget: ${brew(["install", "wget"])}`,
        `Failed to install cask firefox: ${brew(["install", "--cask", "firefox"])}`,
      ]);
      assert.deepEqual(
        between("Restoring VS Code and extensions...", "VS Code restoration complete."),
        machine.extensions.map((extension) => `Failed to install ${extension}. Exit status: exit status: 1`),
      );
      assert.deepEqual(
        between("Restoring Node.js and npm packages...", "Node.js restoration complete."),
        ["npm", "typescript"].map(
          (name) => `Failed to install npm package ${name}: npm ["install", "-g", "${name}"] failed with status exit status: 1`,
        ),
      );
      const python = join(fx.fake.home, ".kavenor", "python-venv", "bin", "python3");
      assert.deepEqual(
        between("Restoring Python and packages...", "Python restoration complete."),
        ["requests==2.31.0", "rich==13.7.1"].map(
          (entry) =>
            `pip could not install ${entry}: Command failed: ${python} -m pip install ${entry}\nstdout: \nstderr: ` +
            `ERROR: No matching distribution found for ${entry}\n`,
        ),
      );
      assert.equal(lines.at(-1), last);
      assert.equal(await page.getByText("Restore completed successfully.").count(), 0);
      assert.equal(await page.getByRole("alert").count(), 0);
      await page.screenshot({ path: join(artifactsDir, "restore-passed-over.png"), fullPage: true });
    });
  });

  test("a restore outlives its screen: left and reached again, before and after its end", { timeout }, async () => {
    const { page } = fx;
    await withFakeFlag("slow-update", async () => {
      const ended = coreSends("Restore completed successfully.");
      await openDevicesAndRestore(page);
      await page.getByText("Installing Homebrew and packages...").waitFor({ timeout: 20_000 });
      const before = await progressLines(page);

      await page.getByRole("link", { name: "Dashboard" }).click();
      await page.getByText("Here's the state of your workspace.").waitFor();
      await page.getByRole("link", { name: "Restore" }).click();
      await page.getByText("Starting restore...").waitFor();
      assert.equal(await page.getByText("No restore in progress. Start one from the Devices page.").count(), 0);
      assert.deepEqual((await progressLines(page)).slice(0, before.length), before);

      await page.getByRole("link", { name: "Dashboard" }).click();
      await ended;
      await page.getByRole("link", { name: "Restore" }).click();
      await eventually(async () => assert.equal(await page.getByText("Starting restore...").count(), 0), "the run ends");
      const lines = await progressLines(page);
      assert.deepEqual(lines.slice(0, before.length), before);
      assert.equal(lines.at(-1), "Restore completed successfully.");
      assert.equal(lines.filter((line) => line === "Downloading snapshot...").length, 1, lines.join("\n"));
      assert.equal(await page.getByRole("alert").count(), 0);
    }, "3");
  });

  test("a second Restore while one runs keeps the running restore's lines", { timeout }, async () => {
    const { page } = fx;
    await withFakeFlag("slow-update", async () => {
      const ended = coreSends("Restore completed successfully.");
      const callsBefore = fx.calls.filter((call) => call.cmd === "run_restore").length;
      await openDevicesAndRestore(page);
      await page.getByText("Installing Homebrew and packages...").waitFor({ timeout: 20_000 });
      await openDevicesAndRestore(page);
      const alert = page.getByRole("alert");
      await alert.waitFor();
      assert.equal(await alert.textContent(), "A restore is already running.");
      await page.getByText("Starting restore...").waitFor();
      const lines = await progressLines(page);
      assert.deepEqual(lines.slice(0, 3), ["Downloading snapshot...", "Snapshot downloaded successfully.", "Installing Homebrew and packages..."]);
      assert.equal(fx.calls.filter((call) => call.cmd === "run_restore").length, callsBefore + 1);

      await ended;
      await eventually(async () => assert.equal(await page.getByText("Starting restore...").count(), 0), "the run ends");
      assert.equal(await page.getByRole("alert").count(), 0);
      assert.equal((await progressLines(page)).at(-1), "Restore completed successfully.");
    }, "3");
  });

  test("a restore that outlives its session is shown running to the next, and its notice ends with it", { timeout }, async () => {
    const { page } = fx;
    await withFakeFlag("slow-update", async () => {
      const ended = coreSends("Restore completed successfully.");
      const callsBefore = restoreCalls();
      await openDevicesAndRestore(page);
      await page.getByText("Installing Homebrew and packages...").waitFor({ timeout: 20_000 });
      const before = await progressLines(page);

      await logOutAndIn(page);
      await page.getByRole("link", { name: "Restore" }).click();
      await page.getByText("Starting restore...").waitFor();
      assert.equal(await page.getByText(idleText).count(), 0);
      assert.deepEqual((await progressLines(page)).slice(0, before.length), before);

      await openDevicesAndRestore(page);
      const alert = page.getByRole("alert");
      await alert.waitFor();
      assert.equal(await alert.textContent(), "A restore is already running.");
      await page.getByText("Starting restore...").waitFor();
      assert.equal(await page.getByText(idleText).count(), 0);
      assert.deepEqual((await progressLines(page)).slice(0, before.length), before);
      assert.equal(restoreCalls(), callsBefore + 1);

      await ended;
      await eventually(async () => assert.equal(await page.getByText("Starting restore...").count(), 0), "the run ends");
      assert.equal(await page.getByRole("alert").count(), 0, "the notice ends with the restore");
      const lines = await progressLines(page);
      assert.deepEqual(lines.slice(0, before.length), before);
      assert.equal(lines.at(-1), "Restore completed successfully.");
      assert.equal(lines.filter((line) => line === "Downloading snapshot...").length, 1, lines.join("\n"));
      assert.equal(lines.filter((line) => line === "Restore completed successfully.").length, 1, lines.join("\n"));

      // Left and reached again, the ended restore carries no notice either.
      await page.getByRole("link", { name: "Dashboard" }).click();
      await page.getByRole("link", { name: "Restore" }).click();
      assert.equal(await page.getByRole("alert").count(), 0);
      assert.equal((await progressLines(page)).at(-1), "Restore completed successfully.");
    }, "5");
  });

  test("a page loaded anew while a restore runs shows that restore as it comes; the core refuses a second; its end takes the notice away", { timeout }, async () => {
    const { page } = fx;
    // The restore waits in its Homebrew step until the new page has been refused: the reload, its
    // log-in and its request all come while it runs, however long they take.
    await withFakeFlag("hold-update", async () => {
      const restored = coreSends("Homebrew packages restored.");
      const ended = coreSends("Restore completed successfully.");
      const callsBefore = restoreCalls();
      await openDevicesAndRestore(page);
      await page.getByText("Installing Homebrew and packages...").waitFor({ timeout: 20_000 });

      // The new page knows nothing of the restore: it hears it from its next event on.
      await page.reload();
      await page.getByText("Welcome back").waitFor();
      await page.getByLabel("Email").fill(email);
      await page.getByLabel("Password").fill(password);
      await page.getByRole("button", { name: "Log in" }).click();
      await page.getByText(`Welcome, ${email}`).waitFor({ timeout: 20_000 });
      await openDevicesAndRestore(page);
      const alert = page.getByRole("alert");
      await alert.waitFor();
      assert.equal(await alert.textContent(), "A restore is already running.");
      assert.equal(restoreCalls(), callsBefore + 2, "the core decides, not the page");
      assert.equal(await page.getByText(idleText).count(), 0, "no restore in progress, beside the notice that one runs");

      // The page asks only once it follows the progress, so the refusal says it hears what comes.
      rmSync(join(fx.fake.state, "hold-update"));
      await restored;
      await page.getByText("Homebrew packages restored.").waitFor();
      assert.equal(await page.getByText(idleText).count(), 0);

      await ended;
      await eventually(async () => assert.equal(await page.getByRole("alert").count(), 0), "the notice ends with the restore");
      const lines = await progressLines(page);
      assert.equal(lines[0], "Homebrew packages restored.", lines.join("\n"));
      assert.equal(lines.at(-1), "Restore completed successfully.", lines.join("\n"));
      assert.equal(await page.getByText(idleText).count(), 0);
      assert.equal(await page.getByText("Starting restore...").count(), 0);
    });
  });

  test("going back into a device's Restore entry after a new log-in starts nothing", { timeout }, async () => {
    const { page } = fx;
    await openDevicesAndRestore(page);
    await page.getByText("Restore completed successfully.").waitFor({ timeout: 45_000 });
    await eventually(async () => assert.equal(await page.getByText("Starting restore...").count(), 0), "the run ends");
    const callsBefore = restoreCalls();

    // The dashboard's entry is the one that the log-out replaces; the Restore entry stays behind it.
    await page.getByRole("link", { name: "Dashboard" }).click();
    await logOutAndIn(page);
    await page.goBack();
    await page.getByText("Welcome back").waitFor();
    await page.goBack();
    await page.waitForURL("**/restore");
    await page.waitForTimeout(1500);
    assert.equal(restoreCalls(), callsBefore);
    await page.getByText(idleText).waitFor();
    assert.deepEqual(await progressLines(page), []);
    assert.equal(await page.getByText("Starting restore...").count(), 0);

    // Forward and back again, in the same session: still nothing.
    await page.goForward();
    await page.getByText("Welcome back").waitFor();
    await page.goBack();
    await page.waitForURL("**/restore");
    await page.waitForTimeout(1000);
    assert.equal(restoreCalls(), callsBefore);
  });

  test("a cask that will not install ends its line as failed, and Homebrew's words reach the console", { timeout }, async () => {
    const { page } = fx;
    const bundle = join(fx.fake.home, "Applications", "Slack.app");
    rmSync(bundle, { recursive: true, force: true });
    try {
      await withFakeFlag("fail-installs", async () => {
        await openDevicesAndRestore(page);
        const alert = page.getByRole("alert");
        await alert.waitFor({ timeout: 45_000 });
        assert.equal(await alert.textContent(), "Failed to install missing app `Slack` (cask `slack`)");
        const n = machine.applications.length;
        const lines = await progressLines(page);
        assert.deepEqual(lines.slice(-2), [`[1/${n}]Installing Slack...`, `[1/${n}]✗ Slack failed`]);
        assert.equal(await page.getByText("Starting restore...").count(), 0);
      });
    } finally {
      mkdirSync(bundle, { recursive: true });
    }
    const console = readFileSync(join(artifactsDir, "core-driver.log"), "utf8");
    assert.ok(
      console.includes(
        "Restore failed: Failed to install missing app `Slack` (cask `slack`)\n\nCaused by:\n" +
          "    `brew install --cask slack` exited with status exit status: 1: Error: no bottle for install --cask slack\n",
      ),
      console,
    );
  });

  // The failed restore above has left its lines and its error line on the Restore screen.
  test("every kind of text reads at 4.5:1 or more against what is behind it, in both themes", { timeout }, async () => {
    const { page } = fx;
    const texts = [
      // screen, what, the element (given the theme button not chosen), hovered
      ["Settings", "the other theme's button, hovered", (other) => page.getByRole("button", { name: other }), true],
      ["Settings", "the Dashboard link, hovered", () => page.getByRole("link", { name: "Dashboard" }), true],
      ["Settings", "an inactive sidebar link", () => page.getByRole("link", { name: "Devices" }), false],
      ["Settings", '"Log out", hovered', () => page.getByRole("button", { name: "Log out" }), true],
      ["Settings", "a muted line on a card", () => page.getByText("Choose how OSTRILO looks."), false],
      ["Settings", "a muted line on the page", () => page.getByText("Manage your account and application preferences."), false],
      ["Restore", "a finished restore line", () => page.getByText("Snapshot downloaded successfully."), false],
      ["Restore", "the error line", () => page.getByRole("alert"), false],
    ];
    const short = [];
    const check = (theme, what, seen) => {
      if (seen.ratio < 4.5) short.push(`${theme}: ${what}: ${seen.color} on ${seen.background} is ${seen.ratio.toFixed(2)}:1`);
    };
    for (const [theme, other] of [["☀️ Light", "🌙 Dark"], ["🌙 Dark", "☀️ Light"]]) {
      await page.getByRole("link", { name: "Settings" }).click();
      await page.getByRole("button", { name: theme }).click();
      for (const [screen, what, element, hovered] of texts) {
        await page.getByRole("link", { name: screen }).click();
        check(theme, what, await textContrast(element(other), { hovered }));
      }
      // The log-in screen in a second tab, which shares the stored theme but not the session.
      const login = await fx.context.newPage();
      try {
        await login.goto(fx.server.url + "/login");
        check(theme, 'the "Register" link', await textContrast(login.getByRole("link", { name: "Register" }), { hovered: false }));
      } finally {
        await login.close();
      }
    }
    assert.deepEqual(short, []);
  });

  test("keeps the Light theme after a reload", { timeout }, async () => {
    const { page } = fx;
    await page.getByRole("link", { name: "Settings" }).click();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
    await page.getByRole("button", { name: "☀️ Light" }).click();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
    // Let the colour transitions finish so the picture shows the light set.
    await page.waitForTimeout(400);
    await page.screenshot({ path: join(artifactsDir, "settings-light.png"), fullPage: true });
    await page.reload();
    // A reload signs out; the choice stays.
    await page.getByText("Welcome back").waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
    assert.equal(await page.evaluate(() => localStorage.getItem("theme")), "light");
  });
});
