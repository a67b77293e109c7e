import { screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { coreError, deferred, installHost, session } from "../test/host";
import { snapshot } from "../test/fixtures";
import { renderSignedIn } from "../test/render";

function cardValues(): Record<string, string> {
  const values: Record<string, string> = {};
  for (const card of screen.getAllByTestId("dashboard-card")) {
    const [label, value] = Array.from(card.children).map((child) => child.textContent ?? "");
    values[label] = value;
  }
  return values;
}

const button = (name: string) => screen.getByRole("button", { name });

describe("dashboard cards", () => {
  it("shows every placeholder with nothing stored, and no upload", async () => {
    installHost();
    await renderSignedIn();
    expect(cardValues()).toEqual({
      "Current Device": "Not scanned yet",
      "Last Scan": "Never",
      "Operating System": "-",
      "OS Version": "-",
      CPU: "-",
      RAM: "0 GB",
      Disk: "0 GB",
      Applications: "0",
      "VS Code Extensions": "0",
    });
    expect(button("Upload Snapshot")).toBeDisabled();
    expect(button("Scan Computer")).toBeEnabled();
    expect(button("Restore Device")).toBeEnabled();
  });

  it("reads the stored scan and its time back", async () => {
    localStorage.setItem("snapshot", JSON.stringify(snapshot()));
    localStorage.setItem("lastScan", "5/1/2024, 12:00:00 PM");
    installHost();
    await renderSignedIn();
    expect(cardValues()).toEqual({
      "Current Device": "Ana's MacBook Pro",
      "Last Scan": "5/1/2024, 12:00:00 PM",
      "Operating System": "macOS",
      "OS Version": "14.5",
      CPU: "Apple M2 Pro",
      RAM: "16 GB",
      Disk: "465 GB",
      Applications: "3",
      "VS Code Extensions": "2",
    });
    expect(button("Upload Snapshot")).toBeEnabled();
  });

  it("shows placeholders for null fields of a stored scan", async () => {
    localStorage.setItem(
      "snapshot",
      JSON.stringify({ ...snapshot(), cpu: null, ram_gb: null, applications: null }),
    );
    installHost();
    await renderSignedIn();
    const values = cardValues();
    expect([values.CPU, values.RAM, values.Applications, values["Last Scan"]]).toEqual([
      "-",
      "0 GB",
      "0",
      "Never",
    ]);
  });

  it("treats a stored value that is not JSON as no scan", async () => {
    localStorage.setItem("snapshot", "{not json");
    installHost();
    await renderSignedIn();
    expect(cardValues()["Current Device"]).toBe("Not scanned yet");
  });
});

describe("scan", () => {
  it("shows the answer at once and stores it with its time", async () => {
    const pending = deferred<ReturnType<typeof snapshot>>();
    installHost({ scan_snapshot: () => pending.promise });
    const { user } = await renderSignedIn();
    await user.click(button("Scan Computer"));
    expect(button("Scanning...")).toBeDisabled();

    pending.resolve(snapshot({ device_name: "Fresh Mac" }));
    await screen.findByText("Fresh Mac");
    expect(button("Scan Computer")).toBeEnabled();
    expect(JSON.parse(localStorage.getItem("snapshot")!)).toEqual(snapshot({ device_name: "Fresh Mac" }));
    const time = localStorage.getItem("lastScan");
    expect(time).toBeTruthy();
    expect(cardValues()["Last Scan"]).toBe(time);
  });

  it("shows Scan failed for any core error and keeps the previous scan", async () => {
    localStorage.setItem("snapshot", JSON.stringify(snapshot()));
    localStorage.setItem("lastScan", "earlier");
    installHost({ scan_snapshot: () => coreError("HOME environment variable not found") });
    const { user } = await renderSignedIn();
    await user.click(button("Scan Computer"));
    expect(await screen.findByRole("alert")).toHaveTextContent(/^Scan failed$/);
    expect(cardValues()["Current Device"]).toBe("Ana's MacBook Pro");
    expect(JSON.parse(localStorage.getItem("snapshot")!).device_name).toBe("Ana's MacBook Pro");
    expect(localStorage.getItem("lastScan")).toBe("earlier");
  });

  it("shows the message of a failure raised in the page", async () => {
    installHost({ scan_snapshot: () => snapshot() });
    const { user } = await renderSignedIn();
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("The quota has been exceeded.");
    });
    await user.click(button("Scan Computer"));
    expect(await screen.findByRole("alert")).toHaveTextContent("The quota has been exceeded.");
  });

  it("stores a scan that ends after the screen was left, and shows it on return", async () => {
    const pending = deferred<ReturnType<typeof snapshot>>();
    installHost({ scan_snapshot: () => pending.promise, list_devices: () => [] });
    const { user } = await renderSignedIn();
    await user.click(button("Scan Computer"));
    await user.click(screen.getByRole("link", { name: "Devices" }));
    pending.resolve(snapshot({ device_name: "Late Mac" }));
    await waitFor(() => expect(localStorage.getItem("snapshot")).toContain("Late Mac"));
    await user.click(screen.getByRole("link", { name: "Dashboard" }));
    expect(cardValues()["Current Device"]).toBe("Late Mac");
  });
});

describe("upload", () => {
  it("sends the stored scan's facts, holds the button, and ends with the success toast", async () => {
    localStorage.setItem("snapshot", JSON.stringify(snapshot()));
    const pending = deferred<string>();
    const host = installHost({ upload_snapshot: () => pending.promise });
    const { user } = await renderSignedIn();
    await user.click(button("Upload Snapshot"));

    expect(await screen.findByText("Uploading snapshot...")).toBeInTheDocument();
    expect(button("Upload Snapshot")).toBeDisabled();
    await user.click(button("Upload Snapshot"));
    expect(host.callsOf("upload_snapshot")).toEqual([
      {
        userId: session.user_id,
        deviceName: "Ana's MacBook Pro",
        hostname: "anas-mbp.local",
        operatingSystem: "macOS",
        accessToken: session.access_token,
      },
    ]);
    expect(Object.keys(host.callsOf("upload_snapshot")[0])).toEqual([
      "userId",
      "deviceName",
      "hostname",
      "operatingSystem",
      "accessToken",
    ]);

    pending.resolve("user-1/anas-macbook-pro/20240501T100000Z.json");
    expect(await screen.findByText("Snapshot uploaded successfully!")).toBeInTheDocument();
    await waitFor(() => expect(screen.queryByText("Uploading snapshot...")).not.toBeInTheDocument());
    expect(button("Upload Snapshot")).toBeEnabled();
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });

  it("turns the loading toast into Upload failed. and shows the core's text in the error line", async () => {
    localStorage.setItem("snapshot", JSON.stringify(snapshot()));
    const text = 'Upload failed: 403 Forbidden {"message":"new row violates row-level security"}';
    installHost({ upload_snapshot: () => coreError(text) });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { user } = await renderSignedIn();
    await user.click(button("Upload Snapshot"));

    expect(await screen.findByText("Upload failed.")).toBeInTheDocument();
    expect(screen.queryByText("Uploading snapshot...")).not.toBeInTheDocument();
    const toasts = screen.getAllByRole("listitem").filter((item) => item.hasAttribute("data-sonner-toast"));
    expect(toasts).toHaveLength(1);
    expect(toasts[0]).toHaveAttribute("data-type", "error");
    expect(within(toasts[0]).getByRole("button", { name: /close/i })).toBeInTheDocument();
    expect(screen.getByRole("alert")).toHaveTextContent(text);
    expect(error).toHaveBeenCalledWith("Upload snapshot failed:", text);
    expect(button("Upload Snapshot")).toBeEnabled();
  });

  it("shows the message in both places for a failure raised in the page", async () => {
    localStorage.setItem("snapshot", JSON.stringify(snapshot()));
    installHost({ upload_snapshot: () => Promise.reject(new Error("bridge went away")) });
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { user } = await renderSignedIn();
    await user.click(button("Upload Snapshot"));
    await waitFor(() => expect(screen.getAllByText("bridge went away")).toHaveLength(2));
  });
});
