#!/usr/bin/env bash
# Sets up, builds the module and runs the examples.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
for example in codebook classify; do
  echo "== examples/$example.py"
  PYTHONPATH=build/src /usr/bin/python3 "examples/$example.py"
done
