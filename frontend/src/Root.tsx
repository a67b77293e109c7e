import { Toaster } from "sonner";
import { App } from "./App";
import { ThemeProvider } from "./context/ThemeContext";

// The toasts keep the toast host's own look and do not follow the application's theme.
export function Root() {
  return (
    <ThemeProvider>
      <Toaster position="bottom-right" richColors closeButton />
      <App />
    </ThemeProvider>
  );
}
