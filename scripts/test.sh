#!/usr/bin/env bash
# Installs what is missing, builds everything with the sanitizers, runs every test, then gives
# each fuzz target a short run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset ci >/dev/null
cmake --build --preset ci
ctest --preset ci -j"$(nproc)" "$@"
scripts/fuzz-smoke.sh
