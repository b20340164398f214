#!/usr/bin/env bash
# The installed program: cmake --install into a temporary prefix, then started from there.
set -uo pipefail
cd "$QV_ROOT"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && ninja -C build quorrelin || exit 1
python3 scripts/install_check.py
