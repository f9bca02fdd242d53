#!/usr/bin/env bash
# Builds Nimbrel and runs a scan of the demo machine (docs/demo-machine.md).
#
#   scripts/demo.sh [--recreate] [--variant win7|xp|win10] [--screenshot FILE] [--timeout SECONDS]
#                   [nimbrel arguments...]
#
# The machine folder is $NIMBREL_MACHINE, build/demo-machine when unset. It is made by
# nimbrel-make-machine when it holds no machine yet; --recreate makes it afresh (repairs persist
# in the folder otherwise, so a second scan after a repair finds less). --variant chooses the
# Windows version of a machine being made.
#
# Without nimbrel arguments the program starts with its view window, which runs a scan. With a
# display ($DISPLAY or $WAYLAND_DISPLAY) the window shows on it and the scan's outcome is printed
# once the window is closed. Without one the program runs on a virtual X server (Xvfb): the script
# waits for the scan's end (every check's outcome in the program's log, at most --timeout seconds,
# 180 by default), saves a screenshot of the view window (--screenshot, build/demo-scan.png by
# default), prints each check's outcome and closes the program through its close event.
set -euo pipefail
cd "$(dirname "$0")/.."

recreate=()
variant=win7
screenshot="$PWD/build/demo-scan.png"
timeout_s=180
args=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --recreate) recreate=(--recreate); shift ;;
    --variant | --screenshot | --timeout)
      [[ $# -ge 2 ]] || { echo "demo.sh: $1 needs a value" >&2; exit 2; }
      case "$1" in
        --variant) variant="$2" ;;
        --screenshot) screenshot="$(realpath -m -- "$2")" ;;
        --timeout) timeout_s="$2" ;;
      esac
      shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
[[ "$timeout_s" =~ ^[0-9]+$ ]] || { echo "demo.sh: --timeout needs a number of seconds" >&2; exit 2; }

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target nimbrel nimbrel-make-machine nimbrel-close

bin=build/release/src
export NIMBREL_MACHINE="${NIMBREL_MACHINE:-$PWD/build/demo-machine}"
"$bin/tools/demo/nimbrel-make-machine" --variant "$variant" "${recreate[@]}" "$NIMBREL_MACHINE"

# The view window runs the scan when the program starts embedded (department, partner, channel,
# campaign and language of the start).
[[ ${#args[@]} -gt 0 ]] || args=(/runembedded "demo+demo+demo+demo+en")

# The ten checks as the program names them, in their order. Drive fragments and drive corruption
# are not part of a scan.
checks=("Internet Speed" "Drive Fragments" "Memory Levels" "Startup Speed" "Registry Issues"
  "Drive Corruption" "Security Holes" "System Clutter" "Internet Clutter" "Shortcuts Check")
not_scanned=("Drive Fragments" "Drive Corruption")

work="$(mktemp -d)"
program_pid=""
xvfb_pid=""
cleanup() {
  if [[ -n "$program_pid" ]] && kill -0 "$program_pid" 2>/dev/null; then
    "$bin/tools/demo/nimbrel-close" "$NIMBREL_MACHINE" >/dev/null 2>&1 || true
    for _ in $(seq 1 150); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.2; done
    kill "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
  fi
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
touch "$work/started"

# The program's log of this run (it starts a new one each time): Common.log in its data folder,
# which lies where the machine's Windows version keeps data for all users.
current_log() {
  find "$NIMBREL_MACHINE/drives" -path '*/talvo/logs/Common.log' -newer "$work/started" \
    2>/dev/null | head -n 1
}

is_not_scanned() {
  local c
  for c in "${not_scanned[@]}"; do [[ "$c" == "$1" ]] && return 0; done
  return 1
}

# The outcome of one check from its end line "<check>: ended: found N problems", "... ended:
# skipped" or "... ended: failed"; a failed check's reason comes from its last other line
# ("<check>: not run: <why>", "<check>: the analysis failed: <why>", ...). Empty while the check
# has not ended.
outcome_of() {
  local log="$1" title="$2" end reason
  [[ -n "$log" ]] || return 0
  end="$(grep -F "] $title: ended: " "$log" | tail -n 1 || true)"
  end="${end%$'\r'}"
  [[ -n "$end" ]] || return 0
  end="${end#*"] $title: ended: "}"
  if [[ "$end" != failed ]]; then
    echo "$end"
    return 0
  fi
  reason="$(grep -F "] $title: " "$log" | grep -vF "] $title: ended: " | tail -n 1 || true)"
  reason="${reason%$'\r'}"
  reason="${reason#*"] $title: "}"
  case "$reason" in
    "") echo "failed" ;;
    "not run: "*" is not built yet") echo "failed: not built (${reason#not run: })" ;;
    "not run: "*) echo "failed: not run (${reason#not run: })" ;;
    *) echo "failed: $reason" ;;
  esac
}

scan_ended() {
  local log
  log="$(current_log)"
  [[ -n "$log" ]] && grep -qF "] The scan ended" "$log"
}

print_outcome() {
  local log title outcome failed=0
  log="$(current_log)"
  echo
  echo "The scan of $NIMBREL_MACHINE:"
  for title in "${checks[@]}"; do
    if is_not_scanned "$title"; then
      outcome="not part of a scan"
    else
      outcome="$(outcome_of "$log" "$title")"
      [[ -n "$outcome" ]] || outcome="no outcome logged before the time limit"
    fi
    [[ "$outcome" == failed* ]] && failed=$((failed + 1))
    printf '  %-17s %s\n' "$title:" "$outcome"
  done
  echo "  ($failed of the scan's checks failed; the program's log: ${log:-none written})"
}

display_usable() {
  if [[ -n "${WAYLAND_DISPLAY:-}" ]]; then
    local socket="$WAYLAND_DISPLAY"
    [[ "$socket" == /* ]] || socket="${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/$socket"
    [[ -S "$socket" ]] && return 0
  fi
  if [[ -n "${DISPLAY:-}" ]]; then
    command -v xdpyinfo >/dev/null 2>&1 || return 0
    xdpyinfo >/dev/null 2>&1 && return 0
  fi
  return 1
}

if display_usable; then
  echo "demo.sh: the view window shows the scan; close it to end the program"
  "$bin/products/nimbrel/nimbrel" "${args[@]}" || true
  print_outcome
  exit 0
fi

# No display: a virtual X server on a display number it chooses itself.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [[ -s "$work/display" ]] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
[[ -s "$work/display" ]] || { echo "demo.sh: Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
display=":$(head -n 1 "$work/display")"
echo "demo.sh: no display; the program runs on Xvfb $display"

DISPLAY="$display" WAYLAND_DISPLAY="" QT_QPA_PLATFORM=xcb \
  "$bin/products/nimbrel/nimbrel" "${args[@]}" >"$work/nimbrel.out" 2>&1 &
program_pid=$!

ended=""
for _ in $(seq 1 $((timeout_s * 2))); do
  if scan_ended; then ended=ended; break; fi
  kill -0 "$program_pid" 2>/dev/null || break
  sleep 0.5
done
if [[ -z "$ended" ]] && ! kill -0 "$program_pid" 2>/dev/null; then
  echo "demo.sh: the program ended before the scan did; its output:" >&2
  tail -n 20 "$work/nimbrel.out" >&2
fi
[[ -n "$ended" ]] || echo "demo.sh: the scan did not end within $timeout_s seconds" >&2

# The page draws the scan's end after the last check; then the view window is photographed.
sleep 3
if kill -0 "$program_pid" 2>/dev/null; then
  window="$(DISPLAY="$display" xwininfo -root -children 2>/dev/null |
    awk '/\("nimbrel" "nimbrel"\)/ { split($(NF-1), g, /[x+]/); a = g[1] * g[2];
         if (a > best) { best = a; id = $1 } } END { print id }')"
  mkdir -p "$(dirname "$screenshot")"
  if DISPLAY="$display" import -window "${window:-root}" "$screenshot" 2>"$work/import.log"; then
    echo "demo.sh: the view window's screenshot: $screenshot"
  else
    echo "demo.sh: no screenshot: $(cat "$work/import.log")" >&2
  fi
fi

print_outcome

if kill -0 "$program_pid" 2>/dev/null; then
  "$bin/tools/demo/nimbrel-close" "$NIMBREL_MACHINE" >/dev/null 2>&1 || true
  for _ in $(seq 1 150); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.2; done
  if kill -0 "$program_pid" 2>/dev/null; then
    echo "demo.sh: the program did not end after its close event; stopping it" >&2
  else
    wait "$program_pid" 2>/dev/null || true
    echo "demo.sh: the program ended"
  fi
fi
[[ -n "$ended" ]]
