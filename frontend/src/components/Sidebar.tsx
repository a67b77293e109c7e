import { LayoutDashboard, LogOut, Monitor, RotateCcw, Settings, type LucideIcon } from "lucide-react";
import logo from "../assets/logo.png";
import { useAuth } from "../context/AuthContext";
import { InAppNavLink } from "./InAppLink";

const items: ReadonlyArray<{ path: string; label: string; icon: LucideIcon }> = [
  { path: "/dashboard", label: "Dashboard", icon: LayoutDashboard },
  { path: "/devices", label: "Devices", icon: Monitor },
  { path: "/restore", label: "Restore", icon: RotateCcw },
  { path: "/settings", label: "Settings", icon: Settings },
];

const linkBase =
  "flex items-center gap-3 rounded-xl px-4 py-3 text-sm font-medium transition-all duration-200";
const linkActive = "bg-accent text-white shadow-lg shadow-[#3080ff33]";
const linkIdle = "text-text-muted hover:bg-surface-hover hover:text-text";

export function Sidebar() {
  const { user, logout } = useAuth();

  const onLogout = () => {
    // Signing out in the page happens whatever the core answers; nothing waits for it.
    logout().catch((failure) => console.error("Logout failed:", failure));
  };

  return (
    <aside className="flex w-72 shrink-0 flex-col border-r border-border bg-surface">
      <div className="flex items-center gap-4 border-b border-border px-6 py-7">
        <img src={logo} alt="OSTRILO" className="size-30 object-contain" />
        <div>
          <div className="text-xl font-bold tracking-tight">Ostrilo</div>
          <div className="text-xs text-text-muted">Continue where you left off.</div>
        </div>
      </div>

      <nav className="flex flex-1 flex-col gap-2 px-4 py-6">
        {items.map(({ path, label, icon: Icon }) => (
          <InAppNavLink
            key={path}
            to={path}
            className={({ isActive }) => `${linkBase} ${isActive ? linkActive : linkIdle}`}
          >
            <Icon size={18} strokeWidth={2} aria-hidden="true" />
            <span>{label}</span>
          </InAppNavLink>
        ))}
      </nav>

      <div className="border-t border-border p-5">
        <div className="text-xs text-text-muted">Signed in as</div>
        <div className="mt-1 truncate text-sm font-medium">{user?.email}</div>
        <button
          type="button"
          onClick={onLogout}
          className="mt-4 flex w-full items-center gap-3 rounded-xl px-4 py-3 text-sm text-text-muted transition-all duration-200 hover:bg-[#fb2c361a] hover:text-danger-hover"
        >
          <LogOut size={18} strokeWidth={2} aria-hidden="true" />
          <span>Log out</span>
        </button>
      </div>
    </aside>
  );
}
