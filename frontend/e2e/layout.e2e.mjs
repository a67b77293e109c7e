// Texts without spaces that are wider than the window: a machine whose name, host name and
// processor are 220 characters each, filed by a user with a 220-character e-mail address. Every
// signed-in screen keeps them inside the window, at the default size and at the smallest one.

import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { rmSync } from "node:fs";
import { after, before, describe, test } from "node:test";
import { machine } from "./fake-tools.mjs";
import { artifactsDir, startFixture } from "./fixture.mjs";

const long = (prefix) => (prefix + "0123456789".repeat(25)).slice(0, 220);
const facts = { deviceName: long("Mac-"), hostname: long("host-"), cpu: long("Apple-M2-Pro-") };
const email = long("window-").slice(0, 208) + "@example.com";
const password = "correct-horse-42";
const timeout = 60_000;
const sizes = [
  { width: 1200, height: 800 },
  { width: 960, height: 640 },
];

let fx;

// What reaches past the window or scrolls sideways, a button whose label is broken, and every
// device card whose "Restore" button is not inside it; empty when the layout holds.
function layoutFaults(page) {
  return page.evaluate(() => {
    const faults = [];
    const width = document.documentElement.clientWidth;
    const describe = (element) =>
      `<${element.tagName.toLowerCase()} class="${element.className}"> ${element.textContent.slice(0, 40)}`;
    for (const scroller of [document.scrollingElement, document.querySelector("main")]) {
      if (scroller && scroller.scrollWidth > scroller.clientWidth) {
        faults.push(`${describe(scroller)} scrolls sideways: ${scroller.scrollWidth} > ${scroller.clientWidth}`);
      }
    }
    for (const element of document.body.querySelectorAll("*")) {
      const box = element.getBoundingClientRect();
      if (box.width > 0 && box.right > width + 0.5) faults.push(`${describe(element)} ends at ${box.right} of ${width}`);
    }
    // A button is no place for a break: its label keeps to one line.
    for (const button of document.querySelectorAll("main button")) {
      const label = document.createRange();
      label.selectNodeContents(button);
      const lines = new Set([...label.getClientRects()].map((box) => Math.round(box.top)));
      if (lines.size > 1) faults.push(`${describe(button)} is broken over ${lines.size} lines`);
    }
    for (const card of document.querySelectorAll('[data-testid="device-card"]')) {
      const outer = card.getBoundingClientRect();
      const button = [...card.querySelectorAll("button")].find((b) => b.textContent === "Restore");
      const inner = button?.getBoundingClientRect();
      if (!inner || inner.left < outer.left || inner.right > outer.right || inner.top < outer.top || inner.bottom > outer.bottom) {
        faults.push(`the Restore button ${JSON.stringify(inner)} is not inside its card ${JSON.stringify(outer)}`);
      }
    }
    return faults;
  });
}

async function checkScreen(page, link, ready, picture) {
  await page.getByRole("link", { name: link }).click();
  await ready.waitFor({ timeout: 20_000 });
  // The pointer off the cards, whose hover lift would move them, and the screen at its top.
  await page.mouse.move(0, 0);
  await page.evaluate(() => document.querySelector("main").scrollTo(0, 0));
  for (const size of sizes) {
    await page.setViewportSize(size);
    assert.deepEqual(await layoutFaults(page), [], `${link} at ${size.width}×${size.height}`);
    await page.screenshot({ path: join(artifactsDir, `layout-${picture}-${size.width}x${size.height}.png`) });
  }
  await page.setViewportSize(sizes[0]);
}

describe("long texts in the window", () => {
  before(async () => {
    fx = await startFixture({ machine: facts });
  }, { timeout });

  after(async () => {
    if (fx) {
      writeFileSync(join(artifactsDir, "layout-page-console.log"), fx.consoleLines.join("\n") + "\n");
      await fx.stop();
    }
  });

  test("registers, scans and uploads the machine", { timeout }, async () => {
    const { page } = fx;
    await page.goto(fx.server.url + "/register");
    await page.getByLabel("Email").fill(email);
    await page.getByLabel("Password").fill(password);
    await page.getByRole("button", { name: "Create account" }).click();
    await page.getByText(`Welcome, ${email}`).waitFor({ timeout: 20_000 });
    await page.getByRole("button", { name: "Scan Computer" }).click();
    await page.getByText(facts.cpu).waitFor({ timeout: 30_000 });
    await page.getByRole("button", { name: "Upload Snapshot" }).click();
    await page.getByText("Snapshot uploaded successfully!").waitFor({ timeout: 30_000 });
    assert.equal(await page.getByRole("alert").count(), 0, "no error line");
  });

  test("the dashboard keeps the address and the machine's facts inside", { timeout }, async () => {
    const { page } = fx;
    await checkScreen(page, "Dashboard", page.getByText(`Welcome, ${email}`), "dashboard");
    // The sidebar's address stays on one line, cut with an ellipsis.
    const address = page.getByText(email, { exact: true });
    const cut = await address.evaluate((element) => ({
      ellipsis: getComputedStyle(element).textOverflow === "ellipsis",
      oneLine: element.getBoundingClientRect().height < 2 * parseFloat(getComputedStyle(element).lineHeight),
      clipped: element.scrollWidth > element.clientWidth,
    }));
    assert.deepEqual(cut, { ellipsis: true, oneLine: true, clipped: true });
  });

  test("each device card keeps its texts and its Restore button inside", { timeout }, async () => {
    const { page } = fx;
    const card = page.getByTestId("device-card").filter({ hasText: facts.deviceName });
    await checkScreen(page, "Devices", card, "devices");
    const text = await card.textContent();
    for (const part of [`Hostname: ${facts.hostname}`, `CPU: ${facts.cpu}`]) assert.ok(text.includes(part), part);
  });

  test("the settings screen keeps the address inside", { timeout }, async () => {
    const { page } = fx;
    await checkScreen(page, "Settings", page.getByText("Choose how OSTRILO looks."), "settings");
  });
});

// A restore whose nine installs fail, slowly, in a window lower than its log: the Restore screen
// follows its newest line as it comes, and leaves a user who has scrolled up to read where they are.
describe("a restore log longer than the window", () => {
  const lower = { width: 1200, height: 600 };
  const last = "Restore completed, but 9 of its items could not be installed.";
  let restoreFx;

  before(async () => {
    restoreFx = await startFixture();
    const { page } = restoreFx;
    await page.setViewportSize(lower);
    await page.goto(restoreFx.server.url + "/register");
    await page.getByLabel("Email").fill(`scroll-${Date.now()}@example.com`);
    await page.getByLabel("Password").fill(password);
    await page.getByRole("button", { name: "Create account" }).click();
    await page.getByRole("button", { name: "Scan Computer" }).click();
    await page.getByText(machine.cpu).waitFor({ timeout: 30_000 });
    await page.getByRole("button", { name: "Upload Snapshot" }).click();
    await page.getByText("Snapshot uploaded successfully!").waitFor({ timeout: 30_000 });
  }, { timeout });

  after(async () => {
    if (restoreFx) {
      writeFileSync(join(artifactsDir, "layout-restore-console.log"), restoreFx.consoleLines.join("\n") + "\n");
      await restoreFx.stop();
    }
  });

  // Runs `body` with every install of the fake Mac failing after `seconds`.
  async function withSlowFailingInstalls(seconds, body) {
    const flags = [join(restoreFx.fake.state, "fail-installs"), join(restoreFx.fake.state, "slow-installs")];
    writeFileSync(flags[0], "");
    writeFileSync(flags[1], String(seconds));
    try {
      await body();
    } finally {
      for (const flag of flags) rmSync(flag, { force: true });
    }
  }

  async function startRestore(page) {
    await page.getByRole("link", { name: "Devices" }).click();
    const card = page.getByTestId("device-card").filter({ hasText: machine.deviceName });
    await card.waitFor();
    await card.getByRole("button", { name: "Restore" }).click();
    await page.waitForURL("**/restore");
  }

  // The main area's scroll state and its log: how many lines, and whether the newest is wholly in
  // the main area's visible part.
  const logView = (page) =>
    page.evaluate(() => {
      const main = document.querySelector("main");
      const lines = document.querySelectorAll('[data-testid="progress-line"]');
      const area = main.getBoundingClientRect();
      const newest = lines[lines.length - 1]?.getBoundingClientRect();
      return {
        lines: lines.length,
        newest: lines[lines.length - 1]?.textContent ?? null,
        newestInView: newest !== undefined && newest.top >= area.top - 0.5 && newest.bottom <= area.bottom + 0.5,
        scrollTop: main.scrollTop,
        overflow: main.scrollHeight - main.clientHeight,
        running: document.body.innerText.includes("Starting restore..."),
      };
    });

  const afterTwoFrames = (page) =>
    page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));

  async function untilView(page, ready, what, ms = 30_000) {
    const deadline = Date.now() + ms;
    for (;;) {
      const view = await logView(page);
      if (ready(view)) return view;
      if (Date.now() > deadline) throw new Error(`${what}: ${JSON.stringify(view)}`);
      await page.waitForTimeout(50);
    }
  }

  test("the newest line is in view while the restore adds lines, and its last at its end", { timeout }, async () => {
    const { page } = restoreFx;
    await withSlowFailingInstalls(0.2, async () => {
      // The log as every change to the page left it, before anything was painted after it.
      await page.evaluate(() => {
        const samples = [];
        const record = () => {
          const main = document.querySelector("main");
          const lines = document.querySelectorAll('[data-testid="progress-line"]');
          if (!main || lines.length === 0) return;
          const area = main.getBoundingClientRect();
          const newest = lines[lines.length - 1].getBoundingClientRect();
          samples.push({
            lines: lines.length,
            overflow: main.scrollHeight - main.clientHeight,
            inView: newest.top >= area.top - 0.5 && newest.bottom <= area.bottom + 0.5,
          });
        };
        const observer = new MutationObserver(record);
        observer.observe(document.body, { subtree: true, childList: true, characterData: true });
        window.__ostriloLog = { samples, observer };
      });
      await startRestore(page);
      await page.getByText(last).waitFor({ timeout: 45_000 });
      const end = await untilView(page, (view) => !view.running, "the run ends");
      const samples = await page.evaluate(() => {
        window.__ostriloLog.observer.disconnect();
        return window.__ostriloLog.samples;
      });
      const overflowing = samples.filter((sample) => sample.overflow > 0);
      assert.ok(overflowing.length >= 5, `the log outgrew the window while lines came: ${JSON.stringify(samples)}`);
      const out = samples.filter((sample) => !sample.inView);
      assert.deepEqual(out, [], "every state of the log shows its newest line");
      assert.equal(end.newest, last);
      assert.ok(end.newestInView && end.overflow > 0, `at the end: ${JSON.stringify(end)}`);
      await page.screenshot({ path: join(artifactsDir, "layout-restore-followed.png") });

      // A lower window moves the end: the last line is still shown.
      await page.setViewportSize({ width: lower.width, height: 450 });
      await afterTwoFrames(page);
      const lowered = await logView(page);
      await page.setViewportSize(lower);
      assert.ok(lowered.newestInView, `in a lower window: ${JSON.stringify(lowered)}`);
    });
  });

  test("a user who scrolled up is left there while lines come, and followed again back at the end", { timeout }, async () => {
    const { page } = restoreFx;
    await withSlowFailingInstalls(0.5, async () => {
      await startRestore(page);
      // A line's height and more past the window, with lines still to come.
      const outgrown = await untilView(page, (view) => view.running && view.overflow > 80, "the log outgrows the window");
      assert.ok(outgrown.newestInView, `followed until the user scrolls: ${JSON.stringify(outgrown)}`);

      const box = await page.locator("main").boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.wheel(0, -60);
      const scrolled = await untilView(page, (view) => view.scrollTop < outgrown.scrollTop - 30, "the wheel scrolls up", 5_000);
      // Settled: a wheel's scroll may come in steps.
      await page.waitForTimeout(300);
      const held = await logView(page);
      const later = await untilView(page, (view) => view.lines >= held.lines + 2, "two more lines come");
      assert.equal(later.scrollTop, held.scrollTop, `left where they were: ${JSON.stringify({ scrolled, held, later })}`);
      assert.ok(later.running, "the restore still runs");

      await page.mouse.wheel(0, 10_000);
      const back = await untilView(page, (view) => view.scrollTop >= view.overflow - 1, "the wheel scrolls to the end", 5_000);
      const next = await untilView(page, (view) => view.lines >= back.lines + 1, "a line comes after the return to the end");
      assert.ok(next.newestInView, `followed again once back at the end: ${JSON.stringify(next)}`);
      await page.getByText(last).waitFor({ timeout: 45_000 });
      const end = await untilView(page, (view) => !view.running, "the run ends");
      assert.ok(end.newestInView, `followed again to the end: ${JSON.stringify(end)}`);
    });
  });

  // The signed-in screens share the layout's main area: the Restore screen leaves it at its log's
  // end, and a screen taller than the window shown next must still open at its top.
  test("each screen opens at its top, and the Restore screen at its log's end", { timeout }, async () => {
    const { page } = restoreFx;
    await page.setViewportSize(sizes[1]);
    try {
      const place = () =>
        page.evaluate(() => {
          const main = document.querySelector("main");
          return { scrollTop: main.scrollTop, overflow: main.scrollHeight - main.clientHeight };
        });
      const open = async (link, ready) => {
        await page.getByRole("link", { name: link, exact: true }).click();
        await ready.waitFor({ timeout: 20_000 });
        await afterTwoFrames(page);
        return place();
      };
      const restore = () => open("Restore", page.getByText(last));
      const atEnd = (view) => view.overflow > 0 && view.scrollTop >= view.overflow - 1;

      const log = await restore();
      assert.ok(atEnd(log), `the Restore screen opens at its log's end: ${JSON.stringify(log)}`);
      const dashboard = await open("Dashboard", page.getByRole("heading", { name: /^Welcome, / }));
      assert.ok(dashboard.overflow > 0, `the dashboard is taller than the window: ${JSON.stringify(dashboard)}`);
      assert.equal(dashboard.scrollTop, 0, "the dashboard opens at its top");
      await page.screenshot({ path: join(artifactsDir, "layout-dashboard-after-restore.png") });

      // Scrolled down on one screen, the next opens at its top all the same.
      await page.evaluate(() => document.querySelector("main").scrollTo(0, 10_000));
      assert.ok((await place()).scrollTop > 0);
      const log2 = await restore();
      assert.ok(atEnd(log2), `the Restore screen opens at its log's end again: ${JSON.stringify(log2)}`);
      const devices = await open("Devices", page.getByTestId("device-card").first());
      assert.equal(devices.scrollTop, 0, `the Devices screen opens at its top: ${JSON.stringify(devices)}`);
      await restore();
      const settings = await open("Settings", page.getByText("Choose how OSTRILO looks."));
      assert.equal(settings.scrollTop, 0, `the Settings screen opens at its top: ${JSON.stringify(settings)}`);
    } finally {
      await page.setViewportSize(lower);
    }
  });
});
