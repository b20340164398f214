#!/usr/bin/env bash
# The C++ tests, once in the normal build and once under AddressSanitizer and UBSan.
set -uo pipefail
cd "$QV_ROOT"
rc=0

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && ninja -C build || exit 1
ctest --test-dir build -j "$QV_JOBS" --output-on-failure --output-junit "$QV_RESULTS/10-cpp.xml" || rc=1

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BUILD_SHELL=OFF \
  -DQV_BUILD_BENCH=OFF >/dev/null && ninja -C build-asan || exit 1
ctest --test-dir build-asan -j "$QV_JOBS" --output-on-failure --output-junit "$QV_RESULTS/10-cpp-asan.xml" || rc=1
exit $rc
