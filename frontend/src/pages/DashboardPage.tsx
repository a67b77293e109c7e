import { useState } from "react";
import { useNavigate } from "react-router";
import { toast } from "sonner";
import logo from "../assets/logo.png";
import { Button } from "../components/Button";
import { Card } from "../components/Card";
import { ErrorLine } from "../components/ErrorLine";
import { useAuth } from "../context/AuthContext";
import { api } from "../lib/api";
import { failureText, isBlank, isCoreError } from "../lib/errors";
import { readStoredLastScan, readStoredSnapshot, storeScan } from "../lib/storage";
import type { Snapshot } from "../lib/types";

function text(value: string | null | undefined, placeholder: string): string {
  return value ?? placeholder;
}

function count(list: readonly unknown[] | null | undefined): number {
  return Array.isArray(list) ? list.length : 0;
}

export function DashboardPage() {
  const { user, accessToken } = useAuth();
  const navigate = useNavigate();
  const [scan, setScan] = useState<Snapshot | null>(readStoredSnapshot);
  const [lastScan, setLastScan] = useState<string | null>(readStoredLastScan);
  const [scanning, setScanning] = useState(false);
  const [uploading, setUploading] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const canUpload = scan !== null && user !== null && !isBlank(accessToken) && !uploading;

  const runScan = async () => {
    setScanning(true);
    setError(null);
    try {
      const answer = await api.scanSnapshot();
      const time = new Date().toLocaleString();
      setScan(answer);
      setLastScan(time);
      // Stored even when the screen has been left meanwhile: the next visit shows it.
      storeScan(answer, time);
    } catch (failure) {
      setError(isCoreError(failure) ? "Scan failed" : failureText(failure));
    } finally {
      setScanning(false);
    }
  };

  const runUpload = async () => {
    if (scan === null || user === null || accessToken === null || isBlank(accessToken)) return;
    // One click is one upload: the button stays disabled until it has ended, so two uploads of
    // this machine never race for the same storage path.
    setUploading(true);
    const toastId = toast.loading("Uploading snapshot...");
    setError(null);
    try {
      await api.uploadSnapshot(user.id, scan.device_name, scan.hostname, scan.os, accessToken);
      toast.dismiss(toastId);
      toast.success("Snapshot uploaded successfully!");
    } catch (failure) {
      console.error("Upload snapshot failed:", failure);
      toast.error(isCoreError(failure) ? "Upload failed." : failureText(failure), { id: toastId });
      setError(failureText(failure));
    } finally {
      setUploading(false);
    }
  };

  const cards: ReadonlyArray<[string, string | number]> = [
    ["Current Device", text(scan?.device_name, "Not scanned yet")],
    ["Last Scan", lastScan ?? "Never"],
    ["Operating System", text(scan?.os, "-")],
    ["OS Version", text(scan?.os_version, "-")],
    ["CPU", text(scan?.cpu, "-")],
    ["RAM", `${scan?.ram_gb ?? 0} GB`],
    ["Disk", `${scan?.disk_gb ?? 0} GB`],
    ["Applications", count(scan?.applications)],
    ["VS Code Extensions", count(scan?.vscode_extensions)],
  ];

  return (
    <div className="max-w-5xl">
      <header className="mb-8 flex items-center gap-4">
        <div className="relative size-45 shrink-0">
          <div
            aria-hidden="true"
            className="absolute inset-0 scale-125 rounded-full bg-[#3080ff33] blur-[64px]"
          />
          <img src={logo} alt="OSTRILO" className="relative size-full object-contain" />
        </div>
        <div>
          <h1 className="text-2xl font-semibold">Welcome, {user?.email}</h1>
          <p className="text-sm text-text-muted">Here's the state of your workspace.</p>
        </div>
      </header>

      {error !== null && <ErrorLine text={error} className="mb-6" />}

      <div className="mb-8 grid grid-cols-2 gap-4 md:grid-cols-3">
        {cards.map(([label, value]) => (
          <Card key={label} data-testid="dashboard-card">
            <div className="mb-1 text-xs text-text-muted">{label}</div>
            <div className="text-lg font-medium">{value}</div>
          </Card>
        ))}
      </div>

      <div className="flex gap-3">
        <Button onClick={runScan} disabled={scanning}>
          {scanning ? "Scanning..." : "Scan Computer"}
        </Button>
        <Button variant="secondary" onClick={runUpload} disabled={!canUpload}>
          Upload Snapshot
        </Button>
        <Button variant="secondary" onClick={() => navigate("/devices")}>
          Restore Device
        </Button>
      </div>
    </div>
  );
}
