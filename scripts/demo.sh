#!/usr/bin/env bash
# Builds Nimbrel and runs it on the demo machine (created on first use).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target nimbrel
export NIMBREL_MACHINE="${NIMBREL_MACHINE:-$PWD/build/demo-machine}"
exec build/release/src/products/nimbrel/nimbrel "$@"
