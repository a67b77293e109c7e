import { Toaster } from "sonner";
import { App } from "./App";
import { ThemeProvider } from "./context/ThemeContext";
import { useFocusCycle } from "./lib/focusCycle";

// The toasts keep the toast host's own look and do not follow the application's theme.
export function Root() {
  useFocusCycle();
  return (
    <ThemeProvider>
      <Toaster position="bottom-right" richColors closeButton />
      <App />
    </ThemeProvider>
  );
}
