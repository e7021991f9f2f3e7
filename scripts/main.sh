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
# The estimators on Dask, small: 200,000 frames on disk, a LocalCluster of two worker processes.
echo "== examples/dask_background_model.py"
PYTHONPATH=build/src /usr/bin/python3 examples/dask_background_model.py --frames 200000 --components 16 --max-iter 5
