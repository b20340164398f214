#!/usr/bin/env bash
# The front end's unit tests (Vitest in jsdom) and its type check.
set -uo pipefail
cd "$QV_ROOT/web"
rc=0
npx tsc -b || rc=1
npx vitest run --reporter=default --reporter=junit --outputFile.junit="$QV_RESULTS/30-web-vitest.xml" || rc=1
exit $rc
