#!/usr/bin/env bash
# The installed program: cmake --install into a temporary prefix, and the Debian package installed
# with apt, started, served and removed. The package is made from the same build as the other
# suites (stripped), so no second build of the program runs.
set -uo pipefail
cd "$QV_ROOT"
deb=$(QV_SKIP_SETUP=1 bash scripts/package) || exit 1
# The tiny stand-in model, for the installed program's index build.
ninja -C build qv_embed_fixtures >/dev/null || exit 1
python3 scripts/install_check.py "$deb"
