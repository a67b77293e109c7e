import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { toast } from "sonner";
import { afterEach, beforeEach, vi } from "vitest";

// What a case waits for comes in the same way on a loaded machine, only later.
configure({ asyncUtilTimeout: 5_000 });

beforeEach(() => {
  // The session's log-in lines are checked where they matter; elsewhere they are noise.
  vi.spyOn(console, "info").mockImplementation(() => {});
});

afterEach(() => {
  // The toast store outlives the host that showed it; start every test without toasts.
  toast.dismiss();
  cleanup();
  localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
  delete window.__OSTRILO__;
});
