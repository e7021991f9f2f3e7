#!/usr/bin/env bash
# Builds the libFuzzer target of the numerical core (fuzz/kovenda_fuzz.cpp, with the core's sources,
# under AddressSanitizer and UndefinedBehaviorSanitizer) and runs it for a bounded time from a corpus
# seeded with the hostile table's cases. Findings land in build-fuzz/findings/; print one as a
# Python case with: KOVENDA_FUZZ_PRINT=1 build-fuzz/kovenda_fuzz FILE
#   bash scripts/fuzz.sh [SECONDS]    (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
out=build-fuzz
mkdir -p "$out/corpus" "$out/findings"
# Earlier findings go back into the corpus: each keeps failing the run until it is mended.
find "$out/findings" -type f -exec mv -t "$out/corpus" {} +
# The core: every source but the Python binding.
sources=($(ls src/*.cpp | grep -v -e MainPy.cpp -e "src/Bind"))
clang++-14 -std=c++17 -O1 -g -fno-omit-frame-pointer -ffp-contract=off -fno-fast-math -Wno-psabi \
  -fsanitize=fuzzer,address,undefined,float-cast-overflow -fno-sanitize-recover=all \
  -Isrc fuzz/kovenda_fuzz.cpp "${sources[@]}" -o "$out/kovenda_fuzz"
/usr/bin/python3 tests/hostile/fuzz_seeds.py "$out/corpus"
echo "fuzzing for ${seconds}s from $(ls "$out/corpus" | wc -l) inputs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
"$out/kovenda_fuzz" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=4096 -print_final_stats=1 \
  -artifact_prefix="$out/findings/" "$out/corpus" >"$out/fuzz.log" 2>&1 || status=$?
tail -n 25 "$out/fuzz.log"
if [ "$status" -ne 0 ] || ls "$out/findings" | grep -q .; then
  echo "fuzz: FINDINGS in $out/findings (exit status $status)"
  exit 1
fi
echo "fuzz: no crash, hang, leak or sanitizer report in ${seconds}s"
