#!/usr/bin/env bash
# The desktop window under Xvfb: hidden until shown, size, title, the page's commands and events.
set -uo pipefail
cd "$QV_ROOT"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && ninja -C build quorrelin || exit 1
python3 scripts/window_smoke.py
