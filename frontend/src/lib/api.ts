import { invoke } from "./bridge";
import type { AuthSession, DeviceSummary, Snapshot } from "./types";

// One wrapper per command the page uses; the argument objects list their keys in the order the
// core reads them.
export const api = {
  login: (email: string, password: string) =>
    invoke<AuthSession>("login", { email, password }),

  register: (email: string, password: string) =>
    invoke<AuthSession>("register", { email, password }),

  logout: () => invoke<null>("logout", {}),

  scanSnapshot: () => invoke<Snapshot>("scan_snapshot", {}),

  listDevices: (userId: string, accessToken: string) =>
    invoke<DeviceSummary[]>("list_devices", { userId, accessToken }),

  runRestore: (deviceId: string, accessToken: string) =>
    invoke<null>("run_restore", { deviceId, accessToken }),

  uploadSnapshot: (
    userId: string,
    deviceName: string,
    hostname: string,
    operatingSystem: string,
    accessToken: string,
  ) =>
    invoke<string>("upload_snapshot", {
      userId,
      deviceName,
      hostname,
      operatingSystem,
      accessToken,
    }),
};
