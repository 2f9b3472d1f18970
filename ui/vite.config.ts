import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  // Absolute asset paths: the shell serves every file by its path under the app's own origin.
  base: "/",
  build: { outDir: "dist", emptyOutDir: true },
  server: { port: 1420, strictPort: true },
  test: { environment: "node", include: ["src/**/*.test.{ts,tsx}"] },
});
