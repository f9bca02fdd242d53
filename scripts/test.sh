#!/usr/bin/env bash
# Installs what is missing, builds everything with the sanitizers, runs every test, then gives
# each fuzz target a short run. The fuzz targets are built (at the lowest priority) while the
# tests run, on the cores the tests leave idle.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset ci >/dev/null
cmake --build --preset ci
cmake --preset fuzz >/dev/null
fuzz_log=build/fuzz/build.log
nice -n 19 cmake --build --preset fuzz >"$fuzz_log" 2>&1 &
fuzz_build=$!
status=0
ctest --preset ci -j"$(nproc)" "$@" || status=$?
if ! wait "$fuzz_build"; then
  tail -40 "$fuzz_log"
  echo "fuzz: the build failed (all of it in $fuzz_log)"
  exit 1
fi
[ "$status" -eq 0 ] || exit "$status"
scripts/fuzz-smoke.sh
