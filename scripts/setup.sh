#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the examples need (only those missing).
set -euo pipefail
packages=(build-essential cmake pybind11-dev python3-dev python3-pytest python3-numpy
          libgtest-dev
          # packaging: pip install . and wheels without PyPI, in a virtual environment
          python3-pip python3-venv python3-setuptools python3-wheel python3-build
          # the stubs' checks (mypy --strict, stubtest) and the examples
          python3-mypy python3-matplotlib python3-sklearn
          # kovenda_dask, its tests and its example: Dask, its distributed scheduler, zarr arrays on disk
          python3-dask python3-distributed python3-zarr
          # the speaker examples and benchmark: synthetic speech
          espeak-ng
          # robustness checks (scripts/robust.sh): generated cases, valgrind, libFuzzer with clang
          python3-hypothesis valgrind clang-14 libclang-rt-14-dev)
packages+=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
