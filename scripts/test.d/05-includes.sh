#!/usr/bin/env bash
# The module graph: no file of src/ includes a module it may not use.
set -uo pipefail
cd "$QV_ROOT"
python3 scripts/check_includes.py --junit "$QV_RESULTS/05-includes.xml"
