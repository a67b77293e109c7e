// Everything one end-to-end run needs: the stand-in backend on an ephemeral port, a pretend Mac,
// the core driver behind the page server, and Chromium driven by Playwright.

import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, openSync, rmSync, closeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { makeFakeMachine } from "./fake-tools.mjs";
import { startDriver, startServer } from "./server.mjs";

export const frontendDir = fileURLToPath(new URL("..", import.meta.url));
export const artifactsDir = join(frontendDir, "e2e", "artifacts");
export const chromiumPath = process.env.OSTRILO_CHROMIUM || "/usr/bin/chromium";
const publishableKey = "sb_publishable_ostrilo_e2e_key";

// What the run needs from outside; each missing piece is named so the skip says why.
export function missingPrerequisites() {
  const missing = [];
  const driver = process.env.OSTRILO_CORE_DRIVER;
  const backend = process.env.OSTRILO_DEVBACKEND;
  if (!driver) missing.push("OSTRILO_CORE_DRIVER is not set (path of ostrilo-core-driver)");
  else if (!existsSync(driver)) missing.push(`OSTRILO_CORE_DRIVER names no file: ${driver}`);
  if (!backend) missing.push("OSTRILO_DEVBACKEND is not set (path of ostrilo-devbackend)");
  else if (!existsSync(backend)) missing.push(`OSTRILO_DEVBACKEND names no file: ${backend}`);
  if (!existsSync(chromiumPath)) missing.push(`no Chromium at ${chromiumPath} (apt-get install -y chromium)`);
  return missing;
}

function startBackend(dataDir) {
  const child = spawn(
    process.env.OSTRILO_DEVBACKEND,
    ["--port", "0", "--data", dataDir, "--publishable-key", publishableKey],
    { stdio: ["ignore", "pipe", "inherit"] },
  );
  return new Promise((resolvePromise, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => {
      child.kill("SIGTERM");
      reject(new Error("ostrilo-devbackend did not report its port within 20 s"));
    }, 20_000);
    child.once("error", (error) => {
      clearTimeout(timer);
      reject(error);
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`ostrilo-devbackend ended before listening (exit code ${code})`));
    });
    lines.once("line", (line) => {
      clearTimeout(timer);
      const match = /^listening on (127\.0\.0\.1:\d+)\s*$/.exec(line);
      if (!match) {
        child.kill("SIGTERM");
        reject(new Error(`unexpected first line from ostrilo-devbackend: ${line}`));
        return;
      }
      // Keep draining its output so it never blocks on a full pipe.
      lines.on("line", () => {});
      child.removeAllListeners("exit");
      resolvePromise({
        url: `http://${match[1]}`,
        async stop() {
          if (child.exitCode !== null || child.signalCode !== null) return;
          const ended = new Promise((done) => child.once("exit", done));
          child.kill("SIGTERM");
          await ended;
        },
      });
    });
  });
}

// `machine` overrides facts of the pretend Mac (see makeFakeMachine).
export async function startFixture({ machine } = {}) {
  mkdirSync(artifactsDir, { recursive: true });
  const work = mkdtempSync(join(tmpdir(), "ostrilo-e2e-"));
  const fake = makeFakeMachine(join(work, "machine"), machine);
  const cleanups = [() => rmSync(work, { recursive: true, force: true })];
  const stop = async () => {
    for (const cleanup of cleanups.reverse()) {
      try {
        await cleanup();
      } catch (error) {
        console.error("e2e clean-up:", error);
      }
    }
  };

  try {
    const backend = await startBackend(join(work, "backend"));
    cleanups.push(() => backend.stop());

    // The core's console lines go to a log beside the screenshots unless asked for on the terminal.
    const verbose = process.env.OSTRILO_E2E_VERBOSE === "1";
    const logFd = verbose ? null : openSync(join(artifactsDir, "core-driver.log"), "w");
    if (logFd !== null) cleanups.push(() => closeSync(logFd));
    const driver = startDriver({
      driverPath: process.env.OSTRILO_CORE_DRIVER,
      driverArgs: ["--backend-url", backend.url, "--api-key", publishableKey],
      env: fake.env,
      stdout: logFd ?? "inherit",
      stderr: logFd ?? "inherit",
    });
    cleanups.push(() => driver.stop());

    const calls = [];
    const server = await startServer({
      distDir: join(frontendDir, "dist"),
      driver,
      onCall: (cmd, keys) => calls.push({ cmd, keys }),
    });
    cleanups.push(() => server.close());

    const context = await chromium.launchPersistentContext(join(work, "profile"), {
      executablePath: chromiumPath,
      headless: true,
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
      viewport: { width: 1200, height: 800 },
      colorScheme: "dark",
    });
    cleanups.push(() => context.close());
    const page = context.pages()[0] ?? (await context.newPage());
    const consoleLines = [];
    page.on("console", (message) => consoleLines.push(`${message.type()}: ${message.text()}`));
    page.on("pageerror", (error) => consoleLines.push(`pageerror: ${error.message}`));

    return { page, context, server, backend, driver, fake, calls, consoleLines, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}
