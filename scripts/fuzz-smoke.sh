#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a short time on a
# copy of its seeds, as many at a time as there are cores. NIMBREL_FUZZ_SECONDS sets the time
# per target (default 15).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${NIMBREL_FUZZ_SECONDS:-15}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_one() {
  local bin=$1 work=$2 seconds=$3
  local name seeds
  name=$(basename "$bin")
  mkdir -p "$work/$name"
  seeds="fuzz/corpus/$name"
  [ -d "$seeds" ] || seeds=""
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      -artifact_prefix="$work/$name-" "$work/$name" $seeds >"$work/$name.log" 2>&1; then
    echo "fuzz: $name ok (${seconds}s)"
  else
    echo "fuzz: $name FAILED"
    tail -40 "$work/$name.log"
    return 1
  fi
}
export -f run_one

find build/fuzz/fuzz -mindepth 2 -maxdepth 2 -type f -executable -print0 | sort -z |
  xargs -0 -I{} -P"$(nproc)" bash -c 'run_one "$1" "$2" "$3"' _ {} "$work" "$seconds" ||
  { echo "fuzz: a target failed"; exit 1; }
