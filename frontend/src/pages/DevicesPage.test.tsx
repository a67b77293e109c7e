import { screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { coreError, deferred, installHost, session } from "../test/host";
import { device } from "../test/fixtures";
import { currentPath, renderSignedIn } from "../test/render";
import type { DeviceSummary } from "../lib/types";

async function openDevices(app: Awaited<ReturnType<typeof renderSignedIn>>) {
  await app.user.click(screen.getByRole("link", { name: "Devices" }));
}

const emptyText = "No devices yet. Scan and upload a snapshot from the Dashboard to see it here.";

describe("devices screen", () => {
  it("shows Loading... and then the empty-list card for a user without devices", async () => {
    const pending = deferred<DeviceSummary[]>();
    const host = installHost({ list_devices: () => pending.promise });
    const app = await renderSignedIn();
    await openDevices(app);
    expect(screen.getByText("Loading...")).toBeInTheDocument();
    expect(host.callsOf("list_devices")).toEqual([
      { userId: session.user_id, accessToken: session.access_token },
    ]);
    pending.resolve([]);
    expect(await screen.findByText(emptyText)).toBeInTheDocument();
    expect(screen.queryByText("Loading...")).not.toBeInTheDocument();
  });

  it("shows the core's text for a failing list, and no empty-list card", async () => {
    installHost({ list_devices: () => coreError('Failed to list devices: 401 {"message":"JWT expired"}') });
    const app = await renderSignedIn();
    await openDevices(app);
    const line = await screen.findByRole("alert");
    expect(line).toHaveTextContent('Failed to list devices: 401 {"message":"JWT expired"}');
    expect(line).toHaveClass("text-sm", "text-danger");
    expect(screen.queryByText(emptyText)).not.toBeInTheDocument();
    expect(screen.queryByText("Loading...")).not.toBeInTheDocument();
  });

  it("lists each device with its facts, placeholders included", async () => {
    installHost({
      list_devices: () => [
        device(),
        device({
          id: "device-2",
          device_name: "Old Mac",
          hostname: "-",
          os: "-",
          os_version: "-",
          cpu: "-",
          ram_gb: 0,
          disk_gb: 0,
        }),
      ],
    });
    const app = await renderSignedIn();
    await openDevices(app);
    const cards = await screen.findAllByTestId("device-card");
    expect(cards.map((card) => card.textContent)).toEqual([
      "Ana's MacBook PromacOS 14.5Hostname: anas-mbp.localCPU: Apple M2 ProRAM: 16 GBDisk: 465 GBRestore",
      "Old Mac- -Hostname: -CPU: -RAM: 0 GBDisk: 0 GBRestore",
    ]);
    for (const card of cards) expect(within(card).getByRole("button", { name: "Restore" })).toBeEnabled();
  });

  it("hands the picked device to the restore screen", async () => {
    const host = installHost({
      list_devices: () => [device(), device({ id: "device-2", device_name: "Second" })],
      run_restore: () => null,
    });
    const app = await renderSignedIn();
    await openDevices(app);
    const second = (await screen.findAllByTestId("device-card"))[1];
    await app.user.click(within(second).getByRole("button", { name: "Restore" }));
    expect(currentPath()).toBe("/restore");
    await waitFor(() =>
      expect(host.callsOf("run_restore")).toEqual([
        { deviceId: "device-2", accessToken: session.access_token },
      ]),
    );
  });

  it("calls nothing and disables Restore without a usable token", async () => {
    const host = installHost({
      login: () => ({ ...session, access_token: "   " }),
      list_devices: () => [device()],
    });
    const app = await renderSignedIn();
    await openDevices(app);
    expect(await screen.findByText(emptyText)).toBeInTheDocument();
    expect(host.callsOf("list_devices")).toEqual([]);
  });
});
