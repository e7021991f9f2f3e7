#!/usr/bin/env bash
# What a contributor runs: sets up, builds, and runs through CTest the C++ tests, the Python tests and
# a short pass of the hostile-input suite against the plain build. The robustness checks (sanitizers,
# valgrind, fuzzing, ThreadSanitizer) are scripts/robust.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j"$(nproc)"
