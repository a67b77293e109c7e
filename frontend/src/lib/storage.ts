import type { Snapshot } from "./types";

export const snapshotKey = "snapshot";
export const lastScanKey = "lastScan";

// The page only ever stores the JSON text of a scan answer; anything else found under the key is
// treated as no scan rather than breaking the dashboard.
export function readStoredSnapshot(): Snapshot | null {
  const text = localStorage.getItem(snapshotKey);
  if (!text) return null;
  try {
    const value: unknown = JSON.parse(text);
    return value !== null && typeof value === "object" && !Array.isArray(value)
      ? (value as Snapshot)
      : null;
  } catch {
    return null;
  }
}

export function readStoredLastScan(): string | null {
  return localStorage.getItem(lastScanKey) || null;
}

export function storeScan(snapshot: Snapshot, time: string): void {
  localStorage.setItem(snapshotKey, JSON.stringify(snapshot));
  localStorage.setItem(lastScanKey, time);
}
