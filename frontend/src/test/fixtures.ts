import type { DeviceSummary, Snapshot } from "../lib/types";

export function snapshot(overrides: Partial<Snapshot> = {}): Snapshot {
  return {
    device_name: "Ana's MacBook Pro",
    os: "macOS",
    os_version: "14.5",
    hostname: "anas-mbp.local",
    cpu: "Apple M2 Pro",
    ram_gb: 16,
    disk_gb: 465,
    applications: ["Safari", "Slack", "Xcode"],
    brew_packages: ["git", "wget"],
    brew_casks: ["firefox"],
    vscode_extensions: ["ms-python.python", "esbenp.prettier-vscode"],
    git: { version: "git version 2.45.0", gitconfig: "[user]\n\tname = Ana\n" },
    node: { node_version: "v20.11.0", npm_version: "10.2.4", global_packages: ["typescript"] },
    python: { python_version: "Python 3.12.1", pip_version: "pip 24.0", packages: ["requests==2.31.0"] },
    docker: { docker_version: null, compose_version: null },
    configs: [],
    created_at: "2024-05-01T10:00:00Z",
    ...overrides,
  };
}

export function device(overrides: Partial<DeviceSummary> = {}): DeviceSummary {
  return {
    id: "device-1",
    user_id: "user-1",
    device_name: "Ana's MacBook Pro",
    hostname: "anas-mbp.local",
    os: "macOS",
    os_version: "14.5",
    cpu: "Apple M2 Pro",
    ram_gb: 16,
    disk_gb: 465,
    ...overrides,
  };
}
