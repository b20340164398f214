#!/usr/bin/env bash
# Browser tests: Debian's Chromium, driven by playwright-core, against `quorrelin --serve
# --test-hooks` on temporary homes. Screenshots go to $QV_RESULTS/screenshots.
set -uo pipefail
cd "$QV_ROOT"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && ninja -C build quorrelin qv_embed_fixtures qv_inference_library || exit 1
export QV_PROGRAM="$QV_ROOT/build/quorrelin"
export QV_SCREENSHOTS="$QV_RESULTS/screenshots"
cd web
exec node e2e/run.mjs --junit "$QV_RESULTS/40-e2e.xml"
