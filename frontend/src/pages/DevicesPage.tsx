import { useEffect, useState } from "react";
import { useNavigate } from "react-router";
import { Button } from "../components/Button";
import { Card } from "../components/Card";
import { ErrorLine } from "../components/ErrorLine";
import { useAuth } from "../context/AuthContext";
import { api } from "../lib/api";
import { failureText, isBlank } from "../lib/errors";
import type { DeviceSummary } from "../lib/types";

export function DevicesPage() {
  const { user, accessToken } = useAuth();
  const navigate = useNavigate();
  const [devices, setDevices] = useState<DeviceSummary[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const userId = user?.id ?? null;

  useEffect(() => {
    if (userId === null || accessToken === null || isBlank(accessToken)) {
      setLoading(false);
      return;
    }
    // An answer that arrives after the session changed, or after the screen was left, is dropped.
    let current = true;
    setError(null);
    api
      .listDevices(userId, accessToken)
      .then((answer) => {
        if (current) setDevices(answer);
      })
      .catch((failure) => {
        // A refused list must not look like an account without devices.
        if (current) setError(failureText(failure));
      })
      .finally(() => {
        if (current) setLoading(false);
      });
    return () => {
      current = false;
    };
  }, [userId, accessToken]);

  const tokenUsable = !isBlank(accessToken);

  return (
    <div className="max-w-4xl">
      <h1 className="mb-1 text-2xl font-semibold">Devices</h1>
      <p className="mb-8 text-sm text-text-muted">Machines you've backed up with Ostrilo.</p>

      {loading ? (
        <p className="text-sm text-text-muted">Loading...</p>
      ) : error !== null ? (
        <ErrorLine text={error} />
      ) : devices.length === 0 ? (
        <Card className="py-12 text-center text-sm text-text-muted">
          No devices yet. Scan and upload a snapshot from the Dashboard to see it here.
        </Card>
      ) : (
        <div className="space-y-4">
          {devices.map((device) => (
            <Card key={device.id} data-testid="device-card">
              <div className="flex items-start justify-between gap-4">
                <div className="min-w-0 space-y-2">
                  <div className="text-lg font-semibold">{device.device_name}</div>
                  <div className="text-sm text-text-muted">
                    {device.os} {device.os_version}
                  </div>
                  <div className="grid grid-cols-2 gap-x-8 gap-y-1 text-sm">
                    <div>
                      <span className="font-bold">Hostname:</span> {device.hostname}
                    </div>
                    <div>
                      <span className="font-bold">CPU:</span> {device.cpu}
                    </div>
                    <div>
                      <span className="font-bold">RAM:</span> {device.ram_gb} GB
                    </div>
                    <div>
                      <span className="font-bold">Disk:</span> {device.disk_gb} GB
                    </div>
                  </div>
                </div>
                <Button
                  variant="secondary"
                  className="shrink-0"
                  disabled={!tokenUsable}
                  onClick={() => navigate("/restore", { state: { deviceId: device.id } })}
                >
                  Restore
                </Button>
              </div>
            </Card>
          ))}
        </div>
      )}
    </div>
  );
}
