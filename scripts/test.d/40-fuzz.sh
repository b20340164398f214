#!/usr/bin/env bash
# Runs each libFuzzer target over its committed seed corpus and kept crash inputs, then for a
# fixed number of inputs from a fixed seed, with ASan and UBSan: the same commit always gives the
# same result. A crash fails the suite; its input is left under build-fuzz/artifacts/<kind>/ to be
# kept in the target's regressions/<kind>/ folder. Longer runs: scripts/fuzz_explore.
set -uo pipefail
cd "$QV_ROOT"
runs="${QV_FUZZ_RUNS:-10000}"
seed="${QV_FUZZ_SEED:-1}"
# target:kind:folder holding corpus/<kind> and regressions/<kind>
targets=(fuzz_office_text:office:tests/text/fuzz fuzz_pdf_meta:pdf:tests/text/fuzz
  fuzz_range:range:tests/fuzz fuzz_scheme:scheme:tests/fuzz fuzz_tokenizer:tokenizer:tests/fuzz
  fuzz_command_args:command_args:tests/fuzz fuzz_trashinfo:trashinfo:tests/fuzz
  fuzz_zip:zip:tests/fuzz fuzz_http:http:tests/fuzz)
build=build-fuzz
xml="$QV_RESULTS/40-fuzz.xml"
mkdir -p "$build"
build_log="$build/configure-and-build.log"
cases=()

xml_escape() { sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/[^[:print:]\t]//g'; }

write_results() {
  local failures=0 c
  for c in "${cases[@]}"; do [[ "$c" == *"<failure"* ]] && failures=$((failures + 1)); done
  {
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo "<testsuite name=\"fuzz\" tests=\"${#cases[@]}\" failures=\"$failures\">"
    printf '%s\n' "${cases[@]}"
    echo '</testsuite>'
  } >"$xml"
  [ "$failures" -eq 0 ]
}

if ! { CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON \
        -DQV_BUILD_SHELL=OFF -DQV_BUILD_BENCH=OFF >"$build_log" 2>&1 &&
      ninja -C "$build" -j "${QV_JOBS:-8}" "${targets[@]%%:*}" >>"$build_log" 2>&1; }; then
  cases+=("<testcase classname=\"fuzz\" name=\"build\"><failure message=\"fuzz targets did not build\">$(tail -40 "$build_log" | xml_escape)</failure></testcase>")
  write_results
  exit 1
fi

for entry in "${targets[@]}"; do
  IFS=: read -r target kind dir <<<"$entry"
  binary=$(find "$build/tests" -type f -name "$target" | head -1)
  work=$(mktemp -d)
  artifacts="$build/artifacts/$kind"
  mkdir -p "$artifacts"
  seeds=("$dir/corpus/$kind")
  [ -d "$dir/regressions/$kind" ] && seeds+=("$dir/regressions/$kind")
  log="$build/$target.log"
  start=$(date +%s%N)
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
    "$binary" -seed="$seed" -runs="$runs" -timeout=25 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 "$work" "${seeds[@]}" >"$log" 2>&1
  rc=$?
  ns=$(($(date +%s%N) - start))
  elapsed=$(printf "%d.%03d" $((ns / 1000000000)) $(((ns / 1000000) % 1000)))
  rm -rf "$work"
  executed=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  if [ "$rc" -eq 0 ]; then
    echo "fuzz: $target ran ${executed:-?} inputs (seed $seed) in ${elapsed}s"
    cases+=("<testcase classname=\"fuzz\" name=\"$target\" time=\"$elapsed\"/>")
  else
    echo "fuzz: $target FAILED (exit $rc); inputs in $artifacts"
    tail -60 "$log"
    cases+=("<testcase classname=\"fuzz\" name=\"$target\" time=\"$elapsed\"><failure message=\"$target found a failing input (kept in $artifacts)\">$(tail -60 "$log" | xml_escape)</failure></testcase>")
  fi
done
write_results
