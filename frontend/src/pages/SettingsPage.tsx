import { Button } from "../components/Button";
import { Card } from "../components/Card";
import { useAuth } from "../context/AuthContext";
import { useTheme, type Theme } from "../context/ThemeContext";

const choices: ReadonlyArray<{ label: string; value: Theme }> = [
  { label: "☀️ Light", value: "light" },
  { label: "🌙 Dark", value: "dark" },
  { label: "💻 System", value: "system" },
];

export const appName = "OSTRILO";
export const appVersion = "0.1.0";

export function SettingsPage() {
  const { user } = useAuth();
  const { theme, setTheme } = useTheme();

  return (
    <div className="max-w-3xl space-y-8">
      <header>
        <h1 className="text-3xl font-bold">Settings</h1>
        <p className="mt-1 text-sm text-text-muted">
          Manage your account and application preferences.
        </p>
      </header>

      <Card className="space-y-4">
        <h2 className="text-lg font-semibold">Account</h2>
        <div>
          <div className="text-xs tracking-wide text-text-muted uppercase">Email</div>
          <div className="mt-1 text-sm font-medium">{user ? user.email : "Not signed in"}</div>
        </div>
      </Card>

      <Card className="space-y-5">
        <div>
          <h2 className="text-lg font-semibold">Appearance</h2>
          <p className="text-sm text-text-muted">Choose how OSTRILO looks.</p>
        </div>
        <div className="flex flex-wrap gap-3">
          {choices.map(({ label, value }) => (
            <Button
              key={value}
              variant={theme === value ? "primary" : "secondary"}
              aria-pressed={theme === value}
              onClick={() => setTheme(value)}
            >
              {label}
            </Button>
          ))}
        </div>
      </Card>

      <Card className="space-y-3">
        <h2 className="text-lg font-semibold">About</h2>
        <div className="flex justify-between">
          <span className="text-text-muted">Application</span>
          <span className="font-medium">{appName}</span>
        </div>
        <div className="flex justify-between">
          <span className="text-text-muted">Version</span>
          <span className="font-medium">{appVersion}</span>
        </div>
      </Card>
    </div>
  );
}
