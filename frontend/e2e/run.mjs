// npm run e2e: runs the end-to-end suite, or explains why it cannot and exits 0.
//
//   OSTRILO_CORE_DRIVER   path of ostrilo-core-driver (required)
//   OSTRILO_DEVBACKEND    path of ostrilo-devbackend (required)
//   OSTRILO_CHROMIUM      Chromium to drive (default /usr/bin/chromium)
//   OSTRILO_E2E_VERBOSE=1 show the core's console on the terminal instead of e2e/artifacts/core-driver.log

import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { frontendDir, missingPrerequisites } from "./fixture.mjs";

const missing = missingPrerequisites();
if (missing.length > 0) {
  console.log("SKIP: end-to-end tests not run:");
  for (const reason of missing) console.log(`  - ${reason}`);
  process.exit(0);
}

if (!existsSync(join(frontendDir, "dist", "index.html"))) {
  console.log("Building the page first (npm run build)...");
  const build = spawnSync("npm", ["run", "build"], { cwd: frontendDir, stdio: "inherit" });
  if (build.status !== 0) process.exit(build.status ?? 1);
}

const run = spawnSync(
  process.execPath,
  [
    "--test",
    "--test-concurrency=1",
    "--test-reporter=spec",
    ...["app.e2e.mjs", "layout.e2e.mjs"].map((file) => join(frontendDir, "e2e", file)),
  ],
  { cwd: frontendDir, stdio: "inherit" },
);
process.exit(run.status ?? 1);
