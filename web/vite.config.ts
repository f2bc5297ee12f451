/// <reference types="vitest" />
import { defineConfig } from "vite";
import { svelte } from "@sveltejs/vite-plugin-svelte";

// Output names of the font files: the file of each npm font package gets a
// short base name of its own; Vite appends '-' and an eight-character hash.
const fontBaseNames: Record<string, string> = {
  "inter-latin-wght-normal.woff2": "InterVariable",
  "literata-latin-400-normal.woff2": "Literata",
  "source-serif-4-latin-wght-normal.woff2": "SourceSerif4VF",
  "source-sans-3-latin-wght-normal.woff2": "SourceSans3VF",
  "public-sans-latin-wght-normal.woff2": "PublicSans-VF",
  "lora-latin-400-normal.woff2": "Lora",
  "jetbrains-mono-latin-400-normal.woff2": "JetBrainsMono-Regular",
  "ibm-plex-mono-latin-400-normal.woff2": "IBMPlexMono-Regular",
  "fira-code-latin-wght-normal.woff2": "FiraCode-VF",
};

export default defineConfig({
  plugins: [svelte()],
  // The desktop shell serves the page from its own scheme; the dev server
  // stands in for it during development.
  // The page's script carries the program's host blocklist, a file outside
  // web/ that the dev server must be allowed to read.
  server: {
    port: 5173,
    strictPort: true,
    fs: { allow: [".", "../api-host/link_open/blocklist/hosts.sha256"] },
  },
  build: {
    target: "es2022",
    // Every asset is a file of its own: the page's policy allows fonts and
    // scripts from 'self' only, so nothing may be inlined as a data: URL.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        assetFileNames: (asset) => {
          const base = asset.name ? fontBaseNames[asset.name] : undefined;
          return base ? `assets/${base}-[hash][extname]` : "assets/[name]-[hash][extname]";
        },
      },
    },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
  },
});
