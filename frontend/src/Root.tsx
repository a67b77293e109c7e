import { App } from "./App";
import { ToastHost } from "./components/ToastHost";
import { ThemeProvider } from "./context/ThemeContext";
import { useFocusCycle } from "./lib/focusCycle";

// The toasts keep the toast host's own look and do not follow the application's theme.
export function Root() {
  useFocusCycle();
  return (
    <ThemeProvider>
      <ToastHost />
      <App />
    </ThemeProvider>
  );
}
