#!/usr/bin/env bash
# The tokenizer's thread test under ThreadSanitizer: one shared tokenizer, many threads, no lock.
set -uo pipefail
cd "$QV_ROOT"

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_TSAN=ON -DQV_BUILD_SHELL=OFF \
  -DQV_BUILD_BENCH=OFF >/dev/null && ninja -C build-tsan -j "${QV_JOBS:-8}" test_index || exit 1
# Some kernels randomise mappings more than this sanitizer accepts; setarch turns that off.
runner=()
if setarch "$(uname -m)" -R true 2>/dev/null; then runner=(setarch "$(uname -m)" -R); fi
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "${runner[@]}" ./build-tsan/tests/test_index \
  --gtest_filter='TokenizerThreads.*' --gtest_output="xml:$QV_RESULTS/15-tsan.xml"
