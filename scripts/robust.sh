#!/usr/bin/env bash
# Robustness checks: nothing from Python may crash, hang, corrupt or leak in kovenda.
#   1. a build of the module (and of the C++ tests) under AddressSanitizer with leak detection and
#      UndefinedBehaviorSanitizer (aborts on any report), in build-asan/;
#   2. the C++ tests, run under the sanitizers;
#   3. the whole Python test suite (tests/python, less the `slow` packaging tests, which build another
#      copy of the module) with the sanitizer runtime preloaded into Debian's /usr/bin/python3, and a
#      leak check at its end (forks of a parent whose other threads are busy run in the plain tests
#      only: this sanitizer runtime's allocator is not fork-safe);
#   4. the hostile-input suite (tests/hostile): a table of hard cases and generated cases against every
#      method and attribute, each case in a child process of its own with a time limit;
#   5. valgrind's memcheck on a short session of every method, against the plain build in build/;
#   6. the libFuzzer target of the core, for a bounded time (scripts/fuzz.sh);
#   7. a ThreadSanitizer build (build-tsan/): the C++ tests, and the threaded Python tests
#      (tests/python/test_threads.py, less fork and the small data sets) with its runtime preloaded
#      into Debian's /usr/bin/python3 (not instrumented; no report arises inside it, so none is
#      suppressed); any report fails the step;
#   8. the packaging test (tests/python/test_packaging.py, marked slow): pip install into a fresh
#      virtual environment, the installed module against the plain build, and a wheel.
# Environment: KOVENDA_HOSTILE_EXAMPLES (generated examples per property, default 50),
# KOVENDA_HOSTILE_SEED (a seed: the same examples every run; default 1), KOVENDA_FUZZ_SECONDS (default
# 60; 0 skips).
set -euo pipefail
cd "$(dirname "$0")/.."
export KOVENDA_HOSTILE_EXAMPLES="${KOVENDA_HOSTILE_EXAMPLES:-50}" KOVENDA_HOSTILE_SEED="${KOVENDA_HOSTILE_SEED:-1}"
bash scripts/setup.sh
bash scripts/build.sh

logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
failed=()

echo "== sanitizer build (build-asan/)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVENDA_SANITIZE=ON -DKOVENDA_TESTS=ON \
  -DPython_EXECUTABLE=/usr/bin/python3 >/dev/null
if ! cmake --build build-asan -j"$(nproc)" >"$logs/build.log" 2>&1; then
  grep -E "error|Error" "$logs/build.log" | head -40
  echo "FAILED: the sanitizer build"
  exit 1
fi

# The runtimes: libstdc++ comes along so that the sanitizer sees exceptions the module throws.
export KOVENDA_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export KOVENDA_MODULE_DIR="$PWD/build-asan/src"

echo "== C++ tests under the sanitizers"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  build-asan/tests/kovenda_tests --gtest_brief=1 >"$logs/gtest.log" 2>&1 || failed+=("C++ tests")
tail -n 3 "$logs/gtest.log"

echo "== Python tests under the sanitizers"
python_status=0
env LD_PRELOAD="$KOVENDA_PRELOAD" PYTHONMALLOC=malloc PYTHONPATH="$KOVENDA_MODULE_DIR:$PWD/tests/hostile" \
  ASAN_OPTIONS="detect_leaks=1:leak_check_at_exit=0:abort_on_error=0:log_path=$logs/asan" \
  LSAN_OPTIONS="suppressions=$PWD/tests/hostile/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider -p lsan_at_end -m "not slow" tests/python \
  || python_status=$?
# 5: no tests collected (none written yet) is no failure.
if [ "$python_status" -ne 0 ] && [ "$python_status" -ne 5 ]; then failed+=("Python tests"); fi
/usr/bin/python3 tests/hostile/sanitizer_logs.py "$logs" || failed+=("sanitizer reports in the Python tests")

echo "== hostile-input suite"
summary="$logs/hostile-summary"
KOVENDA_HOSTILE_SUMMARY="$summary" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/hostile \
  ${KOVENDA_HOSTILE_SEED:+--hypothesis-seed="$KOVENDA_HOSTILE_SEED"} \
  || failed+=("hostile-input suite")

echo "== valgrind"
/usr/bin/python3 tests/hostile/valgrind_check.py build/src || failed+=("valgrind")

fuzz_seconds="${KOVENDA_FUZZ_SECONDS:-60}"
if [ "$fuzz_seconds" != 0 ]; then
  echo "== fuzzing the core for ${fuzz_seconds}s"
  bash scripts/fuzz.sh "$fuzz_seconds" || failed+=("fuzzing")
fi

echo "== ThreadSanitizer build (build-tsan/)"
tsan_ok=1
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVENDA_TSAN=ON -DKOVENDA_TESTS=ON \
  -DPython_EXECUTABLE=/usr/bin/python3 >/dev/null
if ! cmake --build build-tsan -j"$(nproc)" >"$logs/tsan-build.log" 2>&1; then
  grep -E "error|Error" "$logs/tsan-build.log" | head -40
  tsan_ok=0
fi
# Some kernels map memory where ThreadSanitizer expects none ("unexpected memory mapping"): without
# address randomisation they do not.
tsan_run=()
if [ "$tsan_ok" = 1 ] && ! TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/kovenda_tests --gtest_list_tests >/dev/null 2>&1; then
  tsan_run=(setarch "$(uname -m)" -R)
fi
if [ "$tsan_ok" = 1 ]; then
  # ThreadSanitizer does not support threads started in the child of a multi-threaded fork (its
  # runtime fails there), so the fork tests are left to the other builds.
  echo "-- C++ tests"
  TSAN_OPTIONS="halt_on_error=1" "${tsan_run[@]}" build-tsan/tests/kovenda_tests --gtest_brief=1 \
    --gtest_filter=-Pool.AForkedChildRunsTasks >"$logs/tsan-gtest.log" 2>&1 || tsan_ok=0
  tail -n 3 "$logs/tsan-gtest.log"
  echo "-- threaded Python tests"
  mkdir -p "$logs/tsan"
  env LD_PRELOAD="$(g++ -print-file-name=libtsan.so)" PYTHONPATH="$PWD/build-tsan/src" \
    TSAN_OPTIONS="log_path=$logs/tsan/report" \
    "${tsan_run[@]}" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python/test_threads.py \
    -k "python_threads or workers or exit or 20003 or forms" || tsan_ok=0
  # Every report left (a data race, a crash, a lock misuse) fails the step.
  if ls "$logs/tsan"/report* >/dev/null 2>&1; then
    echo "ThreadSanitizer reports:"
    head -n 80 "$logs/tsan"/report*
    tsan_ok=0
  fi
fi
[ "$tsan_ok" = 1 ] || failed+=("ThreadSanitizer")

echo "== packaging"
PYTHONPATH="$PWD/build/src" /usr/bin/python3 -m pytest -q -p no:cacheprovider -m slow tests/python \
  || failed+=("packaging")

echo "== robustness checks"
cat "$summary" 2>/dev/null || true
steps=8
[ "$fuzz_seconds" != 0 ] || steps=7
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  echo "robustness: $((steps - ${#failed[@]})) passed, ${#failed[@]} failed"
  exit 1
fi
echo "robustness: $steps passed, 0 failed"
