#!/usr/bin/env bash
# The real program under the headless desktop: it opens its window, keeps one
# instance, hands a second launch's toggles to the running dictation controller
# (which records from the default microphone),
# survives a stale socket, runs its one-shot report beside a running instance,
# starts hidden on request, and a start during a quit runs once it is over.
set -uo pipefail
[ -n "${ORLAVINE_TRACE:-}" ] && set -x

program=$1
work=$(mktemp -d /tmp/orlavine-program.XXXXXX)
mkdir -m 700 "$work/run"
# The sound server listens in the headless desktop's runtime folder, which the
# program no longer sees once it gets a runtime folder of its own below.
[ -z "${PULSE_SERVER:-}" ] && [ -n "${XDG_RUNTIME_DIR:-}" ] && export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run" ORLAVINE_LANG=en
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

# Waits up to $1 seconds for the command to succeed.
wait_for() {
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}
settings_window_count() { xwininfo -root -tree 2>/dev/null | grep -c '"Orlavine".* 840x'; }
has_settings_window() { [ "$(settings_window_count)" -ge 1 ]; }
alive() { kill -0 "$1" 2>/dev/null; }
instances() { local n=0 p; for p in $(pgrep -f -- "$program"); do [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$(readlink -f "$program")" ] && n=$((n + 1)); done; echo "$n"; }

# 1. A plain start opens the settings window.
# Timing lines on: they show the worker's steps.
ORLAVINE_TIMING=1 "$program" >"$work/first.log" 2>&1 &
first=$!; pids+=("$first")
if wait_for 30 has_settings_window; then ok "first start opens its window"; else fail "no settings window"; cat "$work/first.log"; fi
[ -f "$work/config/orlavine-desktop/settings.json" ] && ok "settings saved with a device id" || fail "no settings file"

# 2. A second launch hands over and ends; no second process stays.
if timeout 30 "$program" --settings >"$work/second.log" 2>&1; then ok "second launch ends with 0"; else fail "second launch failed: $(cat "$work/second.log")"; fi
alive "$first" && ok "first instance still runs" || fail "first instance died"
[ "$(instances)" -eq 1 ] && ok "one process" || fail "$(instances) processes"
[ "$(settings_window_count)" -eq 1 ] && ok "window brought forward, not duplicated" || fail "$(settings_window_count) windows"
# A command line longer than the hand-over carries is cut, not refused.
long_args=(--settings); for _ in $(seq 69); do long_args+=(--hidden); done
if timeout 30 "$program" "${long_args[@]}" >"$work/long.log" 2>&1; then ok "a launch with 70 arguments ends with 0"; else fail "a launch with 70 arguments failed: $(cat "$work/long.log")"; fi
[ "$(instances)" -eq 1 ] && ok "one process after the long launch" || fail "$(instances) processes after the long launch"

# 2b. A second launch's --toggle reaches the running instance's dictation
# controller, which opens the default microphone and starts the recording's
# worker; a second toggle stops the recording, and the worker gets the stop.
# The program keeps running.
if timeout 30 "$program" --toggle >"$work/toggle.log" 2>&1; then ok "toggle launch ends with 0"; else fail "toggle launch failed: $(cat "$work/toggle.log")"; fi
grep -q '^\[orlavine\] microphone error: ' "$work/first.log" && fail "the microphone failed: $(cat "$work/first.log")"
# Past the shortest recording, so that the second toggle sends rather than cancels.
sleep 1
if timeout 30 "$program" --toggle >"$work/toggle2.log" 2>&1; then ok "stopping toggle launch ends with 0"; else fail "stopping toggle launch failed: $(cat "$work/toggle2.log")"; fi
stopped() { grep -q '\[timing\].* worker got the stop' "$work/first.log"; }
if wait_for 30 stopped; then ok "the toggles recorded and stopped"; else fail "no recording was stopped: $(cat "$work/first.log")"; fi
grep -q '^\[orlavine\] microphone error: ' "$work/first.log" && fail "the microphone failed: $(cat "$work/first.log")"
sleep 1
alive "$first" && ok "running instance survived the toggle" || fail "running instance died after the toggle: $(cat "$work/first.log")"
[ "$(instances)" -eq 1 ] && ok "still one process" || fail "$(instances) processes after the toggle"

# 3. The one-shot report acts in its own process beside the running instance.
if timeout 60 "$program" --report-uninstall >"$work/report.log" 2>&1; then ok "report mode ends with 0"; else fail "report mode: $(cat "$work/report.log")"; fi
alive "$first" && ok "running instance unaffected" || fail "running instance died"

# 4. A crash leaves a stale socket; the next start runs normally, hidden.
kill -9 "$first"; wait "$first" 2>/dev/null
[ -S "$work/run/orlavine/instance.sock" ] && ok "stale socket left behind" || fail "no stale socket"
wait_for 10 bash -c '! xwininfo -root -tree | grep -q "\"Orlavine\".* 840x"'
"$program" --hidden >"$work/hidden.log" 2>&1 &
hidden=$!; pids+=("$hidden")
# Someone listens on the socket again once it is the running instance.
new_socket() { ss -xlH | grep -qF "$work/run/orlavine/instance.sock"; }
wait_for 30 new_socket || fail "the stale socket was not replaced: $(cat "$work/hidden.log")"
# The hand-over of a no-op launch proves the new process serves as the running instance.
if timeout 30 "$program" --hidden; then ok "new instance took over after the crash"; else fail "no hand-over after the crash: $(cat "$work/hidden.log")"; fi
alive "$hidden" && ok "hidden instance runs" || fail "hidden instance ended: $(cat "$work/hidden.log")"
sleep 2  # a window would have appeared by now
[ "$(settings_window_count)" -eq 0 ] && ok "--hidden opens no window" || fail "--hidden opened a window"

# 5. A start right after the running instance was asked to end is never
# handed to it while it quits: it runs as the instance once the old one has gone.
# The start comes once the instance has taken the signal and stopped serving:
# until it has, a launch is handed over as to any running instance.
kill -TERM "$hidden"
not_serving() { [ ! -e "$work/run/orlavine/instance.sock" ]; }
wait_for 30 not_serving || fail "the instance asked to end still serves"
"$program" --hidden >"$work/after-end.log" 2>&1 &
after=$!; pids+=("$after")
wait "$hidden" 2>/dev/null
sleep 2
if alive "$after"; then ok "a start during a quit runs once the quit is over"; else wait "$after"; fail "a start during a quit ended with $?: $(cat "$work/after-end.log")"; fi
if timeout 30 "$program" --hidden; then ok "it serves as the running instance"; else fail "no hand-over to the start after the quit: $(cat "$work/after-end.log")"; fi
[ "$(instances)" -eq 1 ] && ok "one process after the quit" || fail "$(instances) processes after the quit"

exit $((failures > 0))
