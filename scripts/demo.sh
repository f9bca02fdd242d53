#!/usr/bin/env bash
# Builds Nimbrel and runs it on the demo machine (docs/demo-machine.md).
#
#   scripts/demo.sh [--recreate] [--variant win7|xp|win10] [nimbrel arguments...]
#
# The machine folder is $NIMBREL_MACHINE, build/demo-machine when unset. It is made by
# nimbrel-make-machine when it holds no machine yet; --recreate makes it afresh (repairs persist
# in the folder otherwise, so a second scan after a repair finds less). --variant chooses the
# Windows version of a machine being made.
set -euo pipefail
cd "$(dirname "$0")/.."

recreate=()
variant=win7
args=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --recreate) recreate=(--recreate); shift ;;
    --variant)
      [[ $# -ge 2 ]] || { echo "demo.sh: --variant needs a value" >&2; exit 2; }
      variant="$2"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target nimbrel nimbrel-make-machine

export NIMBREL_MACHINE="${NIMBREL_MACHINE:-$PWD/build/demo-machine}"
build/release/src/tools/demo/nimbrel-make-machine --variant "$variant" "${recreate[@]}" \
  "$NIMBREL_MACHINE"

# With a display the view window shows the scan. Without one, the headless run (Xvfb, waiting
# for the scan's end, the screenshot and the per-check outcome from the log) belongs here, once
# the scan and the view exist; until then the program simply runs.
exec build/release/src/products/nimbrel/nimbrel "${args[@]}"
