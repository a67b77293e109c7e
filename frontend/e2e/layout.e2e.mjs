// Texts without spaces that are wider than the window: a machine whose name, host name and
// processor are 220 characters each, filed by a user with a 220-character e-mail address. Every
// signed-in screen keeps them inside the window, at the default size and at the smallest one.

import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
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
