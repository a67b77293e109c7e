// A pretend Mac for the core: small sh scripts named like the macOS tools the scanner and the
// restore run, in a folder that goes first on PATH, and a home folder with a Git configuration and
// two applications. Every tool appends its arguments to calls.log in the state folder; a restore
// can be made to fail by creating the file "fail-which" there (the applications step then finds no
// Homebrew), and every formula, cask, extension, npm and pip install to fail by creating
// "fail-installs" (the restore then passes over each of them). A restore is made slow by writing a
// number of seconds to "slow-update": `brew update` sleeps that long; one written to "slow-installs"
// makes every formula, cask, extension, npm and pip install take that long. A restore is held in
// its Homebrew step for as long as the file "hold-update" exists: `brew update` waits until it is
// removed, for a test whose steps must all come while the restore runs, however long they take.

import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

export const machine = {
  deviceName: "E2E MacBook Pro",
  hostname: "e2e-host.local",
  osVersion: "14.5",
  cpu: "Apple M2 Pro",
  ramGb: 16,
  diskGb: 465,
  applications: ["Slack", "Visual Studio Code"],
  extensions: ["ms-python.python", "esbenp.prettier-vscode"],
};

const gitconfig = "[user]\n\tname = E2E User\n\temail = e2e@example.com\n";

function header(name) {
  return `#!/bin/sh
printf '%s' ${JSON.stringify(name)} >> "$OSTRILO_FAKE_STATE/calls.log"
for arg in "$@"; do printf ' [%s]' "$arg" >> "$OSTRILO_FAKE_STATE/calls.log"; done
printf '\\n' >> "$OSTRILO_FAKE_STATE/calls.log"
`;
}

const failInstalls = `[ -e "$OSTRILO_FAKE_STATE/fail-installs" ]`;
const slowInstall = `if [ -e "$OSTRILO_FAKE_STATE/slow-installs" ]; then sleep "$(cat "$OSTRILO_FAKE_STATE/slow-installs")"; fi`;

// The scripts for one set of machine facts (`machine`, or a variant of it).
const toolsFor = (machine) => ({
  hostname: `echo ${machine.hostname}`,
  scutil: `[ "$1" = "--get" ] && [ "$2" = "ComputerName" ] && echo "${machine.deviceName}"
exit 0`,
  sw_vers: `case "$1" in
  -productVersion) echo ${machine.osVersion} ;;
  -productName) echo macOS ;;
  *) printf 'ProductName:\\tmacOS\\nProductVersion:\\t${machine.osVersion}\\n' ;;
esac`,
  sysctl: `case "$2" in
  machdep.cpu.brand_string) echo "${machine.cpu}" ;;
  hw.memsize) echo ${machine.ramGb * 2 ** 30} ;;
  *) exit 1 ;;
esac`,
  df: `echo "Filesystem     1024-blocks      Used Available Capacity iused ifree %iused  Mounted on"
echo "/dev/disk3s1s1   ${machine.diskGb * 2 ** 20 + 12345}  10240000 400000000     3%  404000 4000000000    0%   /"`,
  brew: `case "$1" in
  --version) echo "Homebrew 4.3.0" ;;
  list)
    if [ $# -eq 2 ]; then
      case "$2" in
        --formula) printf 'git\\nwget\\n' ;;
        --cask) printf 'firefox\\n' ;;
      esac
    elif ${failInstalls}; then
      exit 1
    fi ;;
  update)
    if [ -e "$OSTRILO_FAKE_STATE/slow-update" ]; then sleep "$(cat "$OSTRILO_FAKE_STATE/slow-update")"; fi
    while [ -e "$OSTRILO_FAKE_STATE/hold-update" ]; do sleep 0.05; done
    echo "Already up-to-date." ;;
  install|reinstall)
    ${slowInstall}
    if ${failInstalls}; then echo "Error: no bottle for $*" >&2; exit 1; fi
    echo "==> fake install $*" ;;
esac
exit 0`,
  git: `[ "$1" = "--version" ] && echo "git version 2.45.0"
exit 0`,
  code: `case "$1" in
  --list-extensions) printf '${machine.extensions.join("\\n")}\\n' ;;
  --version) echo "1.90.0" ;;
  --install-extension)
    ${slowInstall}
    if ${failInstalls}; then echo "Failed Installing Extensions: $2" >&2; exit 1; fi
    echo "Extension '$2' is already installed." ;;
esac
exit 0`,
  node: `echo v20.11.0`,
  npm: `case "$1" in
  -v) echo 10.2.4 ;;
  list)
    if [ "$4" = "--json" ]; then
      echo '{"name":"lib","dependencies":{"typescript":{"version":"5.4.5"},"npm":{"version":"10.2.4"}}}'
    elif ${failInstalls}; then
      exit 1
    fi ;;
  install)
    ${slowInstall}
    if ${failInstalls}; then echo "npm error 404 Not Found - $3" >&2; exit 1; fi ;;
esac
exit 0`,
  python3: `if [ "$1" = "--version" ]; then echo "Python 3.12.1"; exit 0; fi
if [ "$1" = "-m" ] && [ "$2" = "pip" ]; then
  case "$3" in
    --version) echo "pip 24.0 from /usr/lib/python3/site-packages/pip (python 3.12)" ;;
    list) printf 'requests==2.31.0\\nrich==13.7.1\\n' ;;
  esac
  exit 0
fi
if [ "$1" = "-m" ] && [ "$2" = "venv" ]; then
  mkdir -p "$3/bin"
  cat > "$3/bin/python3" <<'VENV'
#!/bin/sh
if [ "$3" = install ] && [ "$4" != --upgrade ] && [ -e "$OSTRILO_FAKE_STATE/slow-installs" ]; then
  sleep "$(cat "$OSTRILO_FAKE_STATE/slow-installs")"
fi
if [ -e "$OSTRILO_FAKE_STATE/fail-installs" ] && [ "$3" = install ] && [ "$4" != --upgrade ]; then
  echo "ERROR: No matching distribution found for $4" >&2
  exit 1
fi
exit 0
VENV
  chmod +x "$3/bin/python3"
  exit 0
fi
exit 0`,
  which: `[ -e "$OSTRILO_FAKE_STATE/fail-which" ] && exit 1
command -v "$1" || exit 1`,
});

// Writes the tools and the home folder under `root`; answers the environment for the core driver.
// `overrides` replaces facts of `machine` (device name, host name, processor, ...) for this one.
export function makeFakeMachine(root, overrides = {}) {
  const facts = { ...machine, ...overrides };
  const bin = join(root, "bin");
  const home = join(root, "home");
  const state = join(root, "state");
  for (const dir of [bin, home, state]) mkdirSync(dir, { recursive: true });
  for (const [name, body] of Object.entries(toolsFor(facts))) {
    const path = join(bin, name);
    writeFileSync(path, `${header(name)}${body}\n`);
    chmodSync(path, 0o755);
  }
  writeFileSync(join(home, ".gitconfig"), gitconfig);
  for (const app of facts.applications) mkdirSync(join(home, "Applications", `${app}.app`), { recursive: true });
  writeFileSync(join(state, "calls.log"), "");
  return {
    bin,
    home,
    state,
    env: {
      ...process.env,
      PATH: `${bin}:${process.env.PATH ?? "/usr/bin:/bin"}`,
      HOME: home,
      OSTRILO_FAKE_STATE: state,
    },
  };
}
