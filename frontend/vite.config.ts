/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The page is served by the desktop shell from its own scheme root, so absolute "/assets/..."
// paths resolve there exactly as they do on the development server.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: "/",
  clearScreen: false,
  server: {
    port: 1420,
    strictPort: true,
    host: "127.0.0.1",
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The shell embeds every output file; keep the logo as its own file rather than inlined.
    assetsInlineLimit: 0,
    target: "es2022",
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    css: false,
    restoreMocks: true,
    unstubGlobals: true,
    // The cases wait on real timers and rendering; on a loaded machine those take longer, never a
    // different path, so the limits only cut off a case that hangs.
    testTimeout: 30_000,
  },
});
