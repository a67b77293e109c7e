import { createContext, useContext, useLayoutEffect, useState, type ReactNode } from "react";

// The stored choice is used as it comes, so a value other than the three names reaches the
// document unchanged and leaves the base colours in force.
export type Theme = "light" | "dark" | "system" | (string & {});

export interface ThemeState {
  theme: Theme;
  setTheme(theme: Theme): void;
}

const themeKey = "theme";

const ThemeContext = createContext<ThemeState | null>(null);

function prefersDark(): boolean {
  return window.matchMedia?.("(prefers-color-scheme: dark)").matches ?? false;
}

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setTheme] = useState<Theme>(() => localStorage.getItem(themeKey) ?? "system");

  // The machine's appearance is read only when the choice is applied: at start and whenever the
  // choice changes to a different value. A layout effect applies it before the first paint.
  useLayoutEffect(() => {
    const resolved = theme === "system" ? (prefersDark() ? "dark" : "light") : theme;
    document.documentElement.setAttribute("data-theme", resolved);
    localStorage.setItem(themeKey, theme);
  }, [theme]);

  return <ThemeContext.Provider value={{ theme, setTheme }}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeState {
  const context = useContext(ThemeContext);
  if (!context) throw new Error("useTheme called outside ThemeProvider");
  return context;
}
