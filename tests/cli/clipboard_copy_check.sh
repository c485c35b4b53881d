#!/usr/bin/env bash
# quillo-cli --copy on a real X server: the code lands on the clipboard marked secret, a background holder
# keeps it after the command has returned, and a later copy by the user makes the holder let go without
# touching the user's text.
set -euo pipefail
CLI=$1
if [ "${2:-}" != "--inside" ]; then
  for tool in xvfb-run xclip; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
  done
  exec xvfb-run -a bash "$0" "$CLI" --inside
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"; [ -z "${sock:-}" ] || rm -f "$sock"' EXIT
store=$tmp/store.json
fail() { echo "FAIL: $*" >&2; exit 1; }

"$CLI" --store "$store" add --issuer GitHub --name dev@example.com --secret JBSWY3DPEHPK3PXP >/dev/null
"$CLI" --store "$store" add --issuer GitLab --name dev --secret GEZDGNBVGY3TQOJQ >/dev/null

# Processes holding a clipboard for this display.
holders() {
  local pid
  for pid in $(pgrep -f -- '--internal-hold-clipboard' || true); do
    tr '\0' '\n' 2>/dev/null < "/proc/$pid/environ" | grep -qx "DISPLAY=$DISPLAY" && echo "$pid"
  done
  return 0
}

# Two accounts match: nothing is copied.
if "$CLI" --store "$store" --copy git > "$tmp/out" 2> "$tmp/err"; then fail "an ambiguous query copied"; fi
grep -q "GitHub / dev@example.com" "$tmp/err" || fail "the matches are not listed"
[ -z "$(holders)" ] || fail "a holder started for an ambiguous query"

before=$(date +%s)
"$CLI" --store "$store" --copy hub > "$tmp/out" || fail "--copy failed"
grep -q "GitHub / dev@example.com" "$tmp/out" || fail "unexpected output: $(cat "$tmp/out")"
[ -n "$(holders)" ] || fail "no holder keeps the clipboard"

copied=$(xclip -o -selection clipboard)
expected=$("$CLI" --store "$store" code hub --json --at "$before" | grep -o '"code": *"[0-9]*"' | grep -o '[0-9]\{6,\}')
after=$("$CLI" --store "$store" code hub --json | grep -o '"code": *"[0-9]*"' | grep -o '[0-9]\{6,\}')
[ "$copied" = "$expected" ] || [ "$copied" = "$after" ] || fail "the clipboard does not hold the current code"
xclip -o -selection clipboard -t TARGETS | grep -qx 'x-kde-passwordManagerHint' || fail "no secret hint offered"
[ "$(xclip -o -selection clipboard -t x-kde-passwordManagerHint)" = "secret" ] || fail "the hint is not 'secret'"

# The user copies something else: the holder stops and the user's text stays.
printf 'mine' | xclip -selection clipboard 2>/dev/null
for _ in $(seq 50); do [ -z "$(holders)" ] && break; sleep 0.1; done
[ -z "$(holders)" ] || fail "the holder kept running after the user copied"
[ "$(xclip -o -selection clipboard)" = "mine" ] || fail "the user's copy was cleared"

# A code of an absurd period (stored by an older version) is held two minutes at the most, and says so.
vault='[{"id":"big","name":"n","issuer":"Big","secret":"JBSWY3DP","algorithm":"SHA1","digits":6,"period":144115188075855872}]'
escaped=${vault//\"/\\\"}
printf '{"account_vaults_v2":{"":"%s"},"active_vault_owner_v2":"","accounts_list_v1":"%s"}' "$escaped" "$escaped" \
  > "$tmp/big.json"
"$CLI" --store "$tmp/big.json" --copy Big > "$tmp/out" || fail "--copy of a long period failed"
grep -q "；120 秒后从剪贴板清除。" "$tmp/out" || fail "unexpected promise: $(cat "$tmp/out")"
printf 'mine' | xclip -selection clipboard 2>/dev/null
for _ in $(seq 50); do [ -z "$(holders)" ] && break; sleep 0.1; done
[ -z "$(holders)" ] || fail "the holder of the long period kept running after the user copied"

# Without a display there is no clipboard to copy to.
if env -u DISPLAY -u WAYLAND_DISPLAY "$CLI" --store "$store" --copy hub 2> "$tmp/err"; then fail "copied without a display"; fi
grep -q "剪贴板" "$tmp/err" || fail "no message without a display"
# A Wayland session without X: the copy cannot be held, and is not reported as done.
printf 'mine' | xclip -selection clipboard 2>/dev/null
if env -u DISPLAY WAYLAND_DISPLAY=wayland-quillo-test "$CLI" --store "$store" --copy hub > "$tmp/out" 2> "$tmp/err"; then
  fail "reported a copy on Wayland without X: $(cat "$tmp/out")"
fi
grep -q "Wayland" "$tmp/err" || fail "no Wayland message: $(cat "$tmp/err")"
[ "$(xclip -o -selection clipboard)" = "mine" ] || fail "the clipboard changed on the Wayland attempt"

# A display that accepts the connection and never answers: the holder still ends by its deadline.
FULL=$(dirname "$CLI")/quillo-cli-full
mkdir -p /tmp/.X11-unix
silentDisplay=$((400 + RANDOM % 500))
while [ -e "/tmp/.X11-unix/X$silentDisplay" ]; do silentDisplay=$((silentDisplay + 1)); done
sock=/tmp/.X11-unix/X$silentDisplay
python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(8)
conns = []
end = time.time() + 30
while time.time() < end:
    s.settimeout(end - time.time())
    try: conns.append(s.accept()[0])
    except OSError: break
' "$sock" &
silent=$!
for _ in $(seq 50); do [ -S "$sock" ] && break; sleep 0.1; done
now=$(($(date +%s%N) / 1000))
startMs=$(($(date +%s%N) / 1000000))
printf '123456\n%s\n%s\n' "$now" "$((now + 1000000))" |
  env -u WAYLAND_DISPLAY DISPLAY=":$silentDisplay" timeout 20 "$FULL" --internal-hold-clipboard > /dev/null 2>&1 &
holder=$!
status=0
wait "$holder" || status=$?
kill "$silent" 2>/dev/null || true
rm -f "$sock"
[ "$status" -ne 124 ] || fail "the holder outlived its deadline with a silent display"
tookMs=$(($(date +%s%N) / 1000000 - startMs))
# It waited on the display until its deadline (one second here), no more and no less.
[ "$tookMs" -ge 800 ] || fail "the holder ended after $tookMs ms, before its deadline: not waiting on the display"
[ "$tookMs" -le 10000 ] || fail "the holder took $tookMs ms to end"

echo "clipboard copy: ok"
