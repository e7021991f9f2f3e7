#!/usr/bin/env bash
# Sets up, builds the module and runs the examples (headless: the pictures go to docs/mixture.png
# and docs/speaker_verification.png).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
for example in mixture_plot classify refine codebook digits speaker_verification; do
  echo "== examples/$example.py"
  MPLBACKEND=Agg PYTHONPATH=build/src /usr/bin/python3 "examples/$example.py"
done
