#!/usr/bin/env bash
# Builds Nimbrel and runs a scan of the demo machine (docs/demo-machine.md).
#
#   scripts/demo.sh [--recreate] [--variant win7|xp|win10] [--repair] [--screenshot FILE]
#                   [--timeout SECONDS] [--no-fileinfo-peer] [nimbrel arguments...]
#
# The machine folder is $NIMBREL_MACHINE, build/demo-machine when unset. It is made by
# nimbrel-make-machine when it holds no machine yet; --recreate makes it afresh (repairs persist
# in the folder otherwise, so a second scan after a repair finds less). --variant chooses the
# Windows version of a machine being made.
#
# The two checks a scan does not run are printed as nimbrel-check reports them: drive fragments
# by its analysis, drive corruption by its deep analysis.
#
# Without nimbrel arguments the program starts with its view window, which runs a scan. With a
# display ($DISPLAY or $WAYLAND_DISPLAY) the window shows on it and the scan's outcome is printed
# once the window is closed. Without one the program runs on a virtual X server (Xvfb): the script
# waits for the scan's end (every check's outcome in the program's log, at most --timeout seconds,
# 180 by default), saves a screenshot of the view window (--screenshot, build/demo-scan.png by
# default), prints each check's outcome and closes the program through its close event.
#
# --repair: the scan, then what a repair scan does for every check that found problems
# (nimbrel-check --repair), then the scan again; each check's outcome before, of its repair and
# after. The two checks a scan leaves out (drive fragments, drive corruption) are run by
# nimbrel-check before and after; drive corruption by its deep analysis and deep repair, which
# examine every fixed drive (its quick ones examine the system drive only).
#
# The startup-speed check asks the maker's file-information service, which is not part of this
# system: the script starts the demo's own stand-in for it (nimbrel-fileinfo-peer, rating what
# data/demo/fileinfo-ratings.json names) on loopback and points the program at it through a
# configuration file (NIMBREL_CONFIG; a NIMBREL_CONFIG of the caller is kept in it).
# --no-fileinfo-peer runs without it: the check then fails, as it would without the service.
set -euo pipefail
cd "$(dirname "$0")/.."

recreate=()
variant=win7
repair=""
screenshot="$PWD/build/demo-scan.png"
timeout_s=180
fileinfo_peer=yes
args=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --recreate) recreate=(--recreate); shift ;;
    --repair) repair=yes; shift ;;
    --no-fileinfo-peer) fileinfo_peer=""; shift ;;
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

# NIMBREL_DEMO_BUILD names a build folder whose programs are used as they are (the tests run
# the script on the ci build so); without it the optimised build is made and used.
build_dir="${NIMBREL_DEMO_BUILD:-}"
if [[ -z "$build_dir" ]]; then
  scripts/install-deps.sh
  cmake --preset release >/dev/null
  cmake --build --preset release --target nimbrel nimbrel-make-machine nimbrel-close nimbrel-check \
    nimbrel-fileinfo-peer
  build_dir=build/release
fi

bin="$build_dir/src"
peer_bin="$build_dir/tests/support/nimbrel-fileinfo-peer"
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
# Checks whose findings only their deep analysis reports (the drive checker's quick analysis
# examines the system drive only): nimbrel-check runs them with --deep.
deep_checks=("Drive Corruption")

work="$(mktemp -d)"
program_pid=""
peer_pid=""
xvfb_pid=""
display=""
close_program() {
  [[ -n "$program_pid" ]] || return 0
  if kill -0 "$program_pid" 2>/dev/null; then
    "$bin/tools/demo/nimbrel-close" "$NIMBREL_MACHINE" >/dev/null 2>&1 || true
    for _ in $(seq 1 150); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.2; done
    if kill -0 "$program_pid" 2>/dev/null; then
      echo "demo.sh: the program did not end after its close event; stopping it" >&2
      kill "$program_pid" 2>/dev/null || true
    else
      echo "demo.sh: the program ended"
    fi
  fi
  wait "$program_pid" 2>/dev/null || true
  program_pid=""
}
cleanup() {
  close_program
  if [[ -n "$peer_pid" ]]; then
    kill "$peer_pid" 2>/dev/null || true
    wait "$peer_pid" 2>/dev/null || true
  fi
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The stand-in for the file-information service. The peer deciphers with the program's pass
# phrase: the built-in configuration with the caller's NIMBREL_CONFIG over it. The program gets
# the caller's configuration with the peer's address added.
start_fileinfo_peer() {
  local ratings="$PWD/data/demo/fileinfo-ratings.json"
  python3 - "$PWD/data/nimbrel/config.json" "${NIMBREL_CONFIG:-}" >"$work/peer-config.json" <<'EOF'
import json, sys
values = json.load(open(sys.argv[1]))
if sys.argv[2]:
    values.update(json.load(open(sys.argv[2])))
json.dump(values, sys.stdout)
EOF
  "$peer_bin" --ratings "$ratings" \
    --config "$work/peer-config.json" --port-file "$work/peer-port" >"$work/peer.log" 2>&1 &
  peer_pid=$!
  for _ in $(seq 1 100); do
    [[ -s "$work/peer-port" ]] && break
    kill -0 "$peer_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ ! -s "$work/peer-port" ]]; then
    echo "demo.sh: the file-information peer did not start:" >&2
    cat "$work/peer.log" >&2
    exit 1
  fi
  local host
  host="http://127.0.0.1:$(head -n 1 "$work/peer-port")"
  python3 - "${NIMBREL_CONFIG:-}" "$host" >"$work/config.json" <<'EOF'
import json, sys
values = json.load(open(sys.argv[1])) if sys.argv[1] else {}
values["fileInfoServiceHost"] = sys.argv[2]
json.dump(values, sys.stdout)
EOF
  export NIMBREL_CONFIG="$work/config.json"
  echo "demo.sh: the startup ratings come from the demo's own stand-in for the maker's" \
    "file-information service (nimbrel-fileinfo-peer on $host, rating what" \
    "data/demo/fileinfo-ratings.json names)"
}
if [[ -n "$fileinfo_peer" ]]; then
  start_fileinfo_peer
else
  echo "demo.sh: no stand-in for the maker's file-information service: the startup-speed check" \
    "fails, as it would without the service"
fi

# The program's log of this run (it starts a new one each time): Common.log in its data folder,
# which lies where the machine's Windows version keeps data for all users (ProgramData, or
# Documents and Settings\All Users\Application Data before Vista), on drive C: or, for a
# read-only machine, in its overlay (run/overlay). Names are matched without regard to case, and
# a drive that is a link (a machine made --from a Windows folder) is followed.
current_log() {
  local log
  shopt -s nullglob nocaseglob
  for log in "$NIMBREL_MACHINE"/{run/overlay,drives}/[C]/{[P]rogram[D]ata,[D]ocuments\ and\ [S]ettings/[A]ll\ [U]sers/[A]pplication\ [D]ata}/[t]alvo/[l]ogs/[C]ommon.log; do
    if [[ "$log" -nt "$work/started" ]]; then
      echo "$log"
      break
    fi
  done
  shopt -u nullglob nocaseglob
}

is_deep() {
  local c
  for c in "${deep_checks[@]}"; do [[ "$c" == "$1" ]] && return 0; done
  return 1
}

is_not_scanned() {
  local c
  for c in "${not_scanned[@]}"; do [[ "$c" == "$1" ]] && return 0; done
  return 1
}

# The outcome of one check from its end line "<check>: ended: found N problems", "... ended:
# skipped" or "... ended: failed"; a skipped or failed check's reason comes from its last other line
# ("<check>: not run: <why>", "<check>: the analysis failed: <why>", ...). Empty while the check
# has not ended.
outcome_of() {
  local log="$1" title="$2" end reason
  [[ -n "$log" ]] || return 0
  end="$(grep -F "] $title: ended: " "$log" | tail -n 1 || true)"
  end="${end%$'\r'}"
  [[ -n "$end" ]] || return 0
  end="${end#*"] $title: ended: "}"
  if [[ "$end" != failed && "$end" != skipped ]]; then
    echo "$end"
    return 0
  fi
  reason="$(grep -F "] $title: " "$log" | grep -vF "] $title: ended: " | tail -n 1 || true)"
  reason="${reason%$'\r'}"
  reason="${reason#*"] $title: "}"
  if [[ "$end" == skipped ]]; then
    # A check that measured nothing says why ("not measured: ...") just before its end line.
    case "$reason" in
      "not measured: "*) echo "skipped: $reason" ;;
      *) echo "skipped" ;;
    esac
    return 0
  fi
  case "$reason" in
    "") echo "failed" ;;
    "not run: "*" is not built yet") echo "failed: not built (${reason#not run: })" ;;
    "not run: "*) echo "failed: not run (${reason#not run: })" ;;
    *) echo "failed: $reason" ;;
  esac
}

# Lines of the program's log that say why it cannot do its work: a registry hive that cannot be
# opened, a local server that cannot listen.
log_problems() {
  local log="$1"
  [[ -n "$log" ]] || return 0
  grep -E "\] (The registry hive cannot be opened: |The local server cannot listen on )" "$log" |
    sed -e 's/\r$//' -e 's/^\[[^]]*\] //' || true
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

start_xvfb() {
  [[ -z "$xvfb_pid" ]] || return 0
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
}

# The program's answer when it handed the start over to an instance that runs on the machine.
handed_over() { grep -qF "already runs on" "$work/nimbrel.out" 2>/dev/null; }

# One scan by the program. Fills outcome[<check>] and scan_log; sets scan_result to "ended",
# "timeout", "handed over", "no server" or "ended early".
declare -A outcome
scan_log=""
scan_result=""
run_scan() {
  local shot="$1" title ended=""
  touch "$work/started"
  : >"$work/nimbrel.out"
  outcome=()
  scan_result=""
  if display_usable; then
    echo "demo.sh: the view window shows the scan; close it to end the program"
    local status=0
    "$bin/products/nimbrel/nimbrel" "${args[@]}" 2>&1 | tee "$work/nimbrel.out" || status=$?
    scan_log="$(current_log)"
    if handed_over; then
      scan_result="handed over"
    elif [[ -n "$scan_log" ]] && grep -qF "] The scan ended" "$scan_log"; then
      scan_result="ended"
    else
      scan_result="ended early"
    fi
    [[ "$status" == 0 ]] || echo "demo.sh: the program ended with status $status" >&2
  else
    start_xvfb
    # A virtual X server has no desktop session: without a session bus address the toolkit's
    # accessibility bridge has the bus library launch one, forking this many-threaded program
    # (under the test build's sanitizers the child can hang before it runs anything, and the
    # window with it). An address where nothing listens is refused at once and nothing is forked.
    DISPLAY="$display" WAYLAND_DISPLAY="" QT_QPA_PLATFORM=xcb \
      DBUS_SESSION_BUS_ADDRESS="${DBUS_SESSION_BUS_ADDRESS:-unix:path=$work/no-session-bus}" \
      "$bin/products/nimbrel/nimbrel" "${args[@]}" >"$work/nimbrel.out" 2>&1 &
    program_pid=$!
    for _ in $(seq 1 $((timeout_s * 2))); do
      scan_log="$(current_log)"
      if [[ -n "$scan_log" ]] && grep -qF "] The scan ended" "$scan_log"; then ended=ended; break; fi
      if [[ -n "$scan_log" ]] && grep -qF "] The local server cannot listen on " "$scan_log"; then
        ended="no server"
        break
      fi
      kill -0 "$program_pid" 2>/dev/null || break
      sleep 0.5
    done
    if [[ -n "$ended" ]]; then
      scan_result="$ended"
    elif ! kill -0 "$program_pid" 2>/dev/null; then
      wait "$program_pid" 2>/dev/null && status=0 || status=$?
      program_pid=""
      if [[ "$status" == 0 ]] && handed_over; then
        scan_result="handed over"
      else
        scan_result="ended early"
        echo "demo.sh: the program ended (status $status) before the scan did; its output:" >&2
        tail -n 20 "$work/nimbrel.out" >&2
      fi
    else
      scan_result="timeout"
      echo "demo.sh: the scan did not end within $timeout_s seconds" >&2
    fi
    if [[ "$scan_result" == ended ]]; then
      # The page draws the scan's end after the last check; then the view window is photographed.
      sleep 3
      local window
      window="$(DISPLAY="$display" xwininfo -root -children 2>/dev/null |
        awk '/\("nimbrel" "nimbrel"\)/ { split($(NF-1), g, /[x+]/); a = g[1] * g[2];
             if (a > best) { best = a; id = $1 } } END { print id }')"
      mkdir -p "$(dirname "$shot")"
      if DISPLAY="$display" import -window "${window:-root}" "$shot" 2>"$work/import.log"; then
        echo "demo.sh: the view window's screenshot: $shot"
      else
        echo "demo.sh: no screenshot: $(cat "$work/import.log")" >&2
      fi
    fi
    close_program
  fi
  for title in "${checks[@]}"; do
    if is_not_scanned "$title"; then
      outcome[$title]="not part of a scan"
    else
      outcome[$title]="$(outcome_of "$scan_log" "$title")"
      [[ -n "${outcome[$title]}" ]] || outcome[$title]="no outcome logged before the time limit"
    fi
  done
}

# One check by nimbrel-check (analysis, or repair with --repair as $2): prints its outcome.
check_outcome() {
  local title="$1" line
  shift
  line="$("$bin/tools/demo/nimbrel-check" "$@" "$title" "$NIMBREL_MACHINE" 2>&1 >/dev/null |
    grep -F "$title (" | tail -n 1 || true)"
  line="${line#"$title ("*"): "}"
  echo "${line:-failed: nimbrel-check printed no outcome}"
}

# Says what a scan could not do; answers false when its outcomes cannot be read.
scan_usable() {
  local problem
  while IFS= read -r problem; do
    [[ -n "$problem" ]] && echo "demo.sh: the program's log says: $problem" >&2
  done < <(log_problems "$scan_log")
  case "$scan_result" in
    "handed over")
      echo "demo.sh: the program already runs on $NIMBREL_MACHINE: this start was handed over to" \
        "it, so this run has no outcomes of its own (close the running program, or use another" \
        "folder)" >&2
      return 1 ;;
    "no server")
      echo "demo.sh: the pages cannot reach the program without its local server" >&2
      return 1 ;;
  esac
  return 0
}

print_scan() {
  local title failed=0
  echo
  echo "The scan of $NIMBREL_MACHINE:"
  for title in "${checks[@]}"; do
    [[ "${outcome[$title]}" == failed* ]] && failed=$((failed + 1))
    printf '  %-17s %s\n' "$title:" "${outcome[$title]}"
    if is_deep "$title"; then
      printf '  %-17s %s\n' "" "deep analysis (nimbrel-check --deep): $(check_outcome "$title" --deep)"
    elif is_not_scanned "$title"; then
      printf '  %-17s %s\n' "" "analysis (nimbrel-check): $(check_outcome "$title")"
    fi
  done
  echo "  ($failed of the scan's checks failed; the program's log: ${scan_log:-none written})"
}

scan_ok() { [[ "$scan_result" == ended ]]; }

run_scan "$screenshot"
scan_usable || exit 1
if [[ -z "$repair" ]]; then
  print_scan
  scan_ok
  exit
fi

# --repair: the outcomes before, the repairs of what was found, the outcomes after.
declare -A before repaired after
first_ok=yes
scan_ok || first_ok=""
for title in "${checks[@]}"; do
  deep=()
  is_deep "$title" && deep=(--deep)
  if is_not_scanned "$title"; then
    before[$title]="$(check_outcome "$title" "${deep[@]}")"
  else
    before[$title]="${outcome[$title]}"
  fi
  if [[ "${before[$title]}" =~ ^found\ ([0-9]+)\ problem && "${BASH_REMATCH[1]}" != 0 ]]; then
    echo "demo.sh: repairing $title"
    repaired[$title]="$(check_outcome "$title" --repair "${deep[@]}")"
  elif [[ "${before[$title]}" == found* ]]; then
    repaired[$title]="none (nothing found)"
  else
    repaired[$title]="none (the analysis did not end with findings)"
  fi
done
run_scan "${screenshot%.png}-after.png"
scan_usable || exit 1
for title in "${checks[@]}"; do
  deep=()
  is_deep "$title" && deep=(--deep)
  if is_not_scanned "$title"; then
    after[$title]="$(check_outcome "$title" "${deep[@]}")"
  else
    after[$title]="${outcome[$title]}"
  fi
done

echo
echo "Before and after the repair of $NIMBREL_MACHINE:"
for title in "${checks[@]}"; do
  echo "  $title:"
  printf '    %-8s %s\n' "before:" "${before[$title]}" "repair:" "${repaired[$title]}" \
    "after:" "${after[$title]}"
done
echo "  (the program's log of the second scan: ${scan_log:-none written}; the first scan's and" \
  "the repairs' lines are kept beside it as Common.log.1)"
[[ -n "$first_ok" ]] && scan_ok
