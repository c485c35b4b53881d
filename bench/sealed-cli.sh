#!/usr/bin/env bash
# `quillo-cli code` on a sealed store opened through the keyring, against the same call on the plain store:
# a private session bus with a real gnome-keyring-daemon (unlocked for the run), a store of ACCOUNTS
# accounts, RUNS calls of each, interleaved; prints the median wall times, their ratio and the load average
# (figures taken above a load of 2 are marked).
# Usage: bench/sealed-cli.sh [BUILD_DIR]   (default: $QUILLO_BUILD_DIR or build)
# Environment: RUNS (21), ACCOUNTS (100).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(cd "${1:-${QUILLO_BUILD_DIR:-build}}" && pwd)
CLI=$BUILD/cli/quillo-cli
RUNS=${RUNS:-21}
ACCOUNTS=${ACCOUNTS:-100}
[[ -x $CLI ]] || { echo "missing $CLI: build the target quillo-cli first" >&2; exit 1; }
for tool in dbus-run-session gnome-keyring-daemon python3; do
  command -v "$tool" > /dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
done

if [[ -z ${QUILLO_SEALED_BENCH_INNER:-} ]]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  mkdir -m 700 "$tmp/run"
  # Everything below runs inside a private session bus of its own.
  env -u DBUS_SESSION_BUS_ADDRESS HOME="$tmp" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/data" \
    QUILLO_SEALED_BENCH_INNER="$tmp" dbus-run-session -- bash "$0" "$BUILD"
  exit $?
fi

tmp=$QUILLO_SEALED_BENCH_INNER
# In the foreground as a child of this shell, so that exactly this daemon is ended at the end.
printf 'bench keyring password' > "$tmp/keyring-password"
gnome-keyring-daemon --foreground --unlock --components=secrets < "$tmp/keyring-password" > /dev/null 2>&1 &
keyring=$!
trap 'kill "$keyring" 2> /dev/null || true; wait "$keyring" 2> /dev/null || true' EXIT
for _ in $(seq 100); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets 2> /dev/null | grep -q 'boolean true' && break
  sleep 0.1
done
plain=$tmp/plain.json
sealed=$tmp/sealed.json
for i in $(seq 1 "$ACCOUNTS"); do echo "otpauth://totp/Issuer$i:user$i?secret=JBSWY3DPEHPK3PXP&issuer=Issuer$i"; done > "$tmp/uris"
"$CLI" --store "$plain" add - < "$tmp/uris" > /dev/null
cp "$plain" "$sealed"
printf 'bench vault password\n' > "$tmp/pw"
"$CLI" --store "$sealed" --password-file "$tmp/pw" protect on > /dev/null
"$CLI" --store "$sealed" --password-file "$tmp/pw" protect remember > /dev/null
# The sealed call must not need the password: the keyring opens it.
"$CLI" --store "$sealed" code Issuer7 < /dev/null > /dev/null

python3 - "$CLI" "$plain" "$sealed" "$RUNS" <<'PY'
import os, statistics, subprocess, sys, time
cli, plain, sealed, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
def once(store):
    start = time.perf_counter()
    subprocess.run([cli, "--store", store, "code", "Issuer7"], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL)
    return time.perf_counter() - start
times = {"plain": [], "sealed": []}
for _ in range(runs):
    times["plain"].append(once(plain))
    times["sealed"].append(once(sealed))
load = os.getloadavg()[0]
mark = "  (load above 2: not comparable)" if load > 2 else ""
p, s = statistics.median(times["plain"]), statistics.median(times["sealed"])
print(f"quillo-cli code, plain store:            {p*1000:7.1f} ms (median of {runs})")
print(f"quillo-cli code, sealed store + keyring: {s*1000:7.1f} ms (median of {runs})")
print(f"ratio sealed/plain: {s/p:.2f}; load average {load:.2f}{mark}")
PY
