import { defineConfig } from "vitest/config";

// The page runs under a strict content security policy: no inline scripts or styles, and no
// assets inlined as data URLs. contract.html is a bare page for the host tests; the program
// serves it only with --test-hooks.
export default defineConfig({
  base: "./",
  // The program's icon (the installed program's too) is the page's icon.
  publicDir: "../icons",
  build: {
    outDir: "dist",
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    // The style sheets are written unprefixed; the minifier adds the prefixed forms these
    // engines need beside them (the window's WebKit still reads -webkit-backdrop-filter).
    cssTarget: ["chrome111", "safari16"],
    modulePreload: { polyfill: false },
    rolldownOptions: {
      input: { index: "index.html", contract: "contract.html" },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
  },
});
