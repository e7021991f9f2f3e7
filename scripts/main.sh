#!/usr/bin/env bash
# Sets up, builds the module and runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
PYTHONPATH=build/src /usr/bin/python3 examples/codebook.py
