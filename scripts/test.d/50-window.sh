#!/usr/bin/env bash
# The desktop window under Xvfb: the contract page (hidden until shown, size, title, commands and
# events) and the application page (styles as in Chromium, clipboard, screenshots).
set -uo pipefail
cd "$QV_ROOT"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && ninja -C build quorrelin || exit 1
python3 scripts/window_smoke.py
