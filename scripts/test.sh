#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ and Python tests through CTest, then the
# robustness checks (sanitizers, hostile inputs, valgrind, fuzzing) with a bounded, repeatable budget.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j"$(nproc)"
KOVENDA_HOSTILE_EXAMPLES="${KOVENDA_HOSTILE_EXAMPLES:-50}" KOVENDA_HOSTILE_SEED="${KOVENDA_HOSTILE_SEED:-1}" \
  KOVENDA_FUZZ_SECONDS="${KOVENDA_FUZZ_SECONDS:-60}" bash scripts/hostile.sh
