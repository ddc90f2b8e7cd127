#!/usr/bin/env bash
# The console microphone-finder test of the real program under the headless
# desktop: it prints the microphones, listens for the given seconds, prints
# its finding and ends with code 0; with speech played into the virtual
# microphone it names that microphone.
set -uo pipefail

program=$1
work=$(mktemp -d /tmp/orlavine-micfind.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
if [ -z "${ORLAVINE_TEST_MIC:-}" ]; then echo "needs scripts/headless-desktop"; exit 0; fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }
field() { /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }

# 1. Three seconds of nobody speaking.
began=$(date +%s%3N)
timeout 30 "$program" --mic-find-test 3 >"$work/out" 2>"$work/err"
code=$?
ran=$(( $(date +%s%3N) - began ))
[ "$code" -eq 0 ] && ok "ends with 0" || fail "exit code $code: $(cat "$work/err")"
[ "$(wc -l <"$work/out")" -eq 2 ] && ok "two lines" || fail "output: $(cat "$work/out")"
first=$(sed -n 1p "$work/out")
last=$(sed -n 2p "$work/out")
expected_current="pulse:$ORLAVINE_TEST_MIC"
[ "$(field "$first" current)" = "$expected_current" ] && ok "the default microphone is the one in use" || fail "first line: $first"
case "$first" in
  '{"current":"'*'","mics":[{"id":"'"$expected_current"'","isDefault":true,"label":"Virtual_Microphone"}'*) ok "microphones listed, keys in order";;
  *) fail "first line: $first";;
esac
case "$last" in
  '{"id":"","ms":'*',"status":"none","waves":'*'}') ok "nothing heard: none";;
  *) fail "last line: $last";;
esac
ms=$(field "$last" ms)
# At least the seconds asked for, and no longer than the program ran: on a
# busy machine the end may come late, so the run's own length bounds it,
# together with the 15 s it would listen had it not taken the 3.
[ "$ms" -ge 3000 ] && [ "$ms" -le "$ran" ] && [ "$ms" -lt 15000 ] && ok "listened 3 s ($ms ms of a $ran ms run)" || fail "listened $ms ms in a $ran ms run"
[ "$(field "$last" waves)" -gt 0 ] && ok "traces counted" || fail "no traces: $last"

# 2. Speech into the virtual microphone: that one hears the person.
espeak-ng -v en -s 150 -w "$work/speech.wav" "Hello, this is a test of my microphone. The quick brown fox jumps over the lazy dog. One more sentence to be sure."
timeout 30 "$program" --mic-find-test 15 >"$work/out2" 2>"$work/err2" &
finder=$!; pids+=("$finder")
sleep 1
paplay --device="$ORLAVINE_TEST_SINK" "$work/speech.wav"
wait "$finder"; code=$?
[ "$code" -eq 0 ] && ok "ends with 0 after finding" || fail "exit code $code: $(cat "$work/err2")"
last=$(sed -n 2p "$work/out2")
[ "$(field "$last" status)" = same ] && [ "$(field "$last" id)" = "$expected_current" ] && ok "speech found: $last" || fail "speech not found: $last"

[ "$failures" -eq 0 ] || exit 1
