#!/usr/bin/env bash
# Front-end unit tests (Vitest, jsdom).
set -uo pipefail
cd "$QV_ROOT/web"
npx vitest run --reporter=default --reporter=junit --outputFile.junit="$QV_RESULTS/30-web-unit.xml"
