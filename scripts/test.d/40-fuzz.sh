#!/usr/bin/env bash
# Runs each libFuzzer target of the text readers for a few seconds over the committed seed
# corpus and the kept crash inputs, with ASan and UBSan. A crash fails the suite; its input is
# left under build-fuzz/artifacts/ to be kept in tests/text/fuzz/regressions/<kind>/.
set -uo pipefail
cd "$QV_ROOT"
seconds="${QV_FUZZ_SECONDS:-5}"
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
      ninja -C "$build" -j "${QV_JOBS:-8}" fuzz_office_text fuzz_pdf_meta >>"$build_log" 2>&1; }; then
  cases+=("<testcase classname=\"fuzz\" name=\"build\"><failure message=\"fuzz targets did not build\">$(tail -40 "$build_log" | xml_escape)</failure></testcase>")
  write_results
  exit 1
fi

for pair in fuzz_office_text:office fuzz_pdf_meta:pdf; do
  target=${pair%%:*}
  kind=${pair##*:}
  work=$(mktemp -d)
  artifacts="$build/artifacts/$kind"
  mkdir -p "$artifacts"
  seeds=(tests/text/fuzz/corpus/"$kind")
  [ -d tests/text/fuzz/regressions/"$kind" ] && seeds+=(tests/text/fuzz/regressions/"$kind")
  log="$build/$target.log"
  start=$(date +%s%N)
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
    "$build/tests/text/$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 "$work" "${seeds[@]}" >"$log" 2>&1
  rc=$?
  ns=$(($(date +%s%N) - start))
  elapsed=$(printf "%d.%03d" $((ns / 1000000000)) $(((ns / 1000000) % 1000)))
  rm -rf "$work"
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  if [ "$rc" -eq 0 ]; then
    echo "fuzz: $target ran ${runs:-?} inputs in ${seconds}s"
    cases+=("<testcase classname=\"fuzz\" name=\"$target\" time=\"$elapsed\"/>")
  else
    echo "fuzz: $target FAILED (exit $rc); inputs in $artifacts"
    tail -60 "$log"
    cases+=("<testcase classname=\"fuzz\" name=\"$target\" time=\"$elapsed\"><failure message=\"$target found a failing input (kept in $artifacts)\">$(tail -60 "$log" | xml_escape)</failure></testcase>")
  fi
done
write_results
