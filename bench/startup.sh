#!/usr/bin/env bash
# Start-up and command-line figures of a built tree, beside their yardsticks:
#  - the window: `quillo` with stores of 0, 1,000 and 10,000 accounts against an empty Qt 6 window of
#    1000×720 built here (and, for reference, a floor: that window with one line of Chinese text in the app's
#    UI font and the start-up HTTPS request, bench/startup/floor_window.cpp), each started by an Xlib map watcher on an Xvfb display of its own (no window
#    manager), in fresh data directories, in interleaved rounds; medians of the time to the first map, the
#    CPU time at the map, the CPU time from the map until the program has settled, VmRSS SAMPLE seconds after
#    the start (later when still busy then), and the medians of the per-round ratios to the empty window;
#  - the command line: 100 calls of `quillo-cli code QUERY` (1 and 1,000 accounts) against 100 calls of
#    `oathtool --totp -b`, interleaved rounds, median wall times and ratios, and the page faults of one call
#    (steadier than wall time); beside them a floor that only loads QtCore and OpenSSL and prints one HMAC
#    (bench/startup/floor_cli.cpp).
# Usage: bench/startup.sh [BUILD_DIR]   (default: $QUILLO_BUILD_DIR or build)
# Environment: ROUNDS (11), CLI_ROUNDS (7), SAMPLE (3 seconds), DISPLAY_NUMBER (first free from 93),
#              PARTS ("window cli").
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$(cd "${1:-${QUILLO_BUILD_DIR:-build}}" && pwd)
ROUNDS=${ROUNDS:-11}
CLI_ROUNDS=${CLI_ROUNDS:-7}
SAMPLE=${SAMPLE:-3}
PARTS=${PARTS:-window cli}
QUILLO=$BUILD/host/quillo
CLI=$BUILD/cli/quillo-cli
for program in $([[ " $PARTS " == *" window "* ]] && echo "$QUILLO") "$CLI"; do
    [[ -x $program ]] || { echo "missing $program: build the targets quillo and quillo-cli first" >&2; exit 1; }
done

need() { command -v "$1" >/dev/null 2>&1; }
if ! need oathtool || ! need Xvfb || ! need python3 || [[ ! -x /usr/bin/time ]]; then
    if [[ $(id -u) == 0 ]]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq oathtool xvfb python3 libx11-dev time >/dev/null
    else
        echo "needs oathtool, Xvfb, python3, libx11-dev and time" >&2; exit 1
    fi
fi

WORK=$(mktemp -d /tmp/quillo-startup.XXXXXX)
XVFB_PID=
cleanup() {
    [[ -n $XVFB_PID ]] && kill "$XVFB_PID" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

echo "load before: $(uptime)"
echo "build: $BUILD ($(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?'))"

# The yardsticks, built here so that they use the same compiler and Qt.
gcc -O2 -o "$WORK/map_watch" bench/startup/map_watch.c -lX11
# shellcheck disable=SC2046
g++ -std=c++17 -O2 -fPIC -o "$WORK/empty_window" bench/startup/empty_window.cpp $(pkg-config --cflags --libs Qt6Widgets)
# shellcheck disable=SC2046
g++ -std=c++17 -O2 -fPIC -o "$WORK/floor_window" bench/startup/floor_window.cpp \
    $(pkg-config --cflags --libs Qt6Widgets Qt6Network)
# shellcheck disable=SC2046
g++ -std=c++17 -O2 -fPIC -o "$WORK/floor_cli" bench/startup/floor_cli.cpp $(pkg-config --cflags --libs Qt6Core libcrypto)
FLOOR_FONT=$ROOT/assets/fonts/QuilloUI-Regular.otf
[[ -f $FLOOR_FONT ]] || FLOOR_FONT=

# Stores: N accounts in one vault, written by quillo-cli itself.
SECRET=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP
make_store() { # count file
    local count=$1 file=$2
    if ((count == 0)); then return; fi
    python3 - "$count" "$SECRET" > "$WORK/uris.txt" <<'PY'
import sys
count, secret = int(sys.argv[1]), sys.argv[2]
for i in range(1, count + 1):
    print(f"otpauth://totp/Bench{i % 97:02d}:user{i:05d}?secret={secret}&issuer=Bench{i % 97:02d}")
PY
    "$CLI" --store "$file" add - < "$WORK/uris.txt" > /dev/null
}
for n in 0 1 1000 10000; do make_store "$n" "$WORK/store-$n.json"; done

# A fresh home for one start; the store (if any) where the app looks for it.
fresh_home() { # count
    local home
    home=$(mktemp -d "$WORK/home.XXXXXX")
    mkdir -p "$home/data/quillo/tessaro" "$home/config" "$home/cache" "$home/run"
    chmod 700 "$home/run" "$home/data/quillo" "$home/data/quillo/tessaro"
    if [[ $1 != none && $1 != 0 ]]; then
        install -m 600 "$WORK/store-$1.json" "$home/data/quillo/tessaro/tessaro_storage.json"
    fi
    echo "$home"
}


if [[ " $PARTS " == *" window "* ]]; then
    n=${DISPLAY_NUMBER:-93}
    while [[ -z ${DISPLAY_NUMBER:-} && ( -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ) ]]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp > "$WORK/xvfb.log" 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$n ]] && break; sleep 0.1; done
    export DISPLAY=":$n"

    # Opened once by the app before the rounds, as a user's store has been: the first start of a store
    # records the device's identifiers, which is a write of its own and not the usual start.
    for count in 1000 10000; do
        home=$(fresh_home "$count")
        env -u QT_QPA_PLATFORM -u DBUS_SESSION_BUS_ADDRESS HOME="$home" XDG_DATA_HOME="$home/data" \
            XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" \
            "$WORK/map_watch" "$SAMPLE" "$QUILLO" > /dev/null
        cp "$home/data/quillo/tessaro/tessaro_storage.json" "$WORK/store-$count.json"
        rm -rf "$home"
    done

    variants=(empty floor q0 q1000 q10000)
    : > "$WORK/window.txt"
    for ((round = 0; round < ROUNDS; round++)); do
        for ((k = 0; k < ${#variants[@]}; k++)); do
            v=${variants[$(((k + round) % ${#variants[@]}))]}
            case $v in
                empty) home=$(fresh_home none); program=("$WORK/empty_window") ;;
                floor) home=$(fresh_home none); program=(env FLOOR_FONT="$FLOOR_FONT" "$WORK/floor_window") ;;
                q*) home=$(fresh_home "${v#q}"); program=("$QUILLO") ;;
            esac
            line=$(env -u QT_QPA_PLATFORM -u DBUS_SESSION_BUS_ADDRESS HOME="$home" XDG_DATA_HOME="$home/data" \
                XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" \
                QUILLO_STARTUP_TRACE=1 "$WORK/map_watch" "$SAMPLE" "${program[@]}" 2> "$WORK/last.err") || {
                echo "round $round $v failed:" >&2; cat "$WORK/last.err" >&2; exit 1; }
            # The program's own CPU time when the account list was first drawn (QUILLO_STARTUP_TRACE).
            drawn=$(sed -n 's/^quillo-startup accounts-painted cpu_us=\([0-9]*\).*/\1/p' "$WORK/last.err")
            echo "$round $v $line${drawn:+ drawn_us=$drawn}" >> "$WORK/window.txt"
            rm -rf "$home"
        done
    done
    echo
    echo "window: $ROUNDS interleaved rounds, Xvfb :$n, no window manager; empty store = first start without a"
    echo "store file, 1,000/10,000 = a store opened once before; CPU after the map and RSS sampled $SAMPLE s after"
    echo "the start, or later once the program has settled (<2 ms CPU in 300 ms) when it is still busy then"
    python3 - "$WORK/window.txt" <<'PY'
import sys, statistics
rows = {}
for line in open(sys.argv[1]):
    parts = line.split()
    fields = dict(p.split("=") for p in parts[2:])
    rows.setdefault(parts[1], {})[int(parts[0])] = {k: float(v) for k, v in fields.items()}
names = {"empty": "empty Qt 6 window", "floor": "floor: + Chinese label, HTTPS request",
         "q0": "quillo, empty store", "q1000": "quillo, 1,000 accounts", "q10000": "quillo, 10,000 accounts"}
base = rows["empty"]
med = lambda v: statistics.median(v)
print("| | first map | CPU to map | CPU map→list drawn | CPU map→settled | RSS at sample |")
print("|---|---|---|---|---|---|")
for key in ["empty", "floor", "q0", "q1000", "q10000"]:
    r = rows[key]
    rounds = sorted(set(r) & set(base))
    def ratio(field):
        return med([r[i][field] / base[i][field] for i in rounds])
    m = {f: med([r[i][f] for i in rounds]) for f in ["map_ms", "cpu_ms", "cpu_after_ms", "rss_kib"]}
    drawn = [r[i]["drawn_us"] / 1000 - r[i]["cpu_ms"] for i in rounds if "drawn_us" in r[i]]
    drawn_text = f"{med(drawn):.1f} ms" if drawn else "—"
    print(f"| {names[key]} | {ratio('map_ms'):.2f}× ({m['map_ms']:.1f} ms) | {ratio('cpu_ms'):.2f}× "
          f"({m['cpu_ms']:.1f} ms) | {drawn_text} | {m['cpu_after_ms']:.1f} ms | {ratio('rss_kib'):.2f}× "
          f"({m['rss_kib'] / 1024:.1f} MiB) |")
PY
fi

if [[ " $PARTS " == *" cli "* ]]; then
    loop() { # label command...
        local t0 t1
        t0=$(date +%s%N)
        for _ in $(seq 100); do "$@" > /dev/null; done
        t1=$(date +%s%N)
        echo "$(((t1 - t0) / 1000))"
    }
    : > "$WORK/cli.txt"
    home=$(fresh_home none)
    export HOME=$home XDG_DATA_HOME=$home/data XDG_RUNTIME_DIR=$home/run
    for ((round = 0; round < CLI_ROUNDS; round++)); do
        echo "oath $(loop oathtool --totp -b "$SECRET")" >> "$WORK/cli.txt"
        echo "floor $(loop "$WORK/floor_cli" user00001)" >> "$WORK/cli.txt"
        echo "cli1 $(loop "$CLI" --store "$WORK/store-1.json" code user00001)" >> "$WORK/cli.txt"
        echo "cli1000 $(loop "$CLI" --store "$WORK/store-1000.json" code user00500)" >> "$WORK/cli.txt"
    done
    # Page faults per call: steady from run to run where wall time is not, and most of a call's cost here.
    faults() { # command...
        for _ in 1 2 3 4 5; do /usr/bin/time -f %R "$@" 2>&1 > /dev/null | tail -n 1; done | sort -n | sed -n 3p
    }
    {
        echo "oath $(faults oathtool --totp -b "$SECRET")"
        echo "floor $(faults "$WORK/floor_cli" user00001)"
        echo "cli1 $(faults "$CLI" --store "$WORK/store-1.json" code user00001)"
        echo "cli1000 $(faults "$CLI" --store "$WORK/store-1000.json" code user00500)"
    } > "$WORK/faults.txt"
    echo
    echo "command line: 100 calls per loop, $CLI_ROUNDS interleaved rounds (median wall time of a loop); page"
    echo "faults of one call (median of 5)"
    python3 - "$WORK/cli.txt" "$WORK/faults.txt" <<'PY'
import sys, statistics
rows = {}
for line in open(sys.argv[1]):
    k, v = line.split()
    rows.setdefault(k, []).append(int(v) / 1000.0)
faults = dict(line.split() for line in open(sys.argv[2]))
base = rows["oath"]
print("| | 100 calls | ratio to oathtool | page faults per call |")
print("|---|---|---|---|")
for key, name in [("oath", "oathtool --totp -b"), ("floor", "floor: QtCore + OpenSSL, one HMAC"),
                  ("cli1", "quillo-cli code, 1 account"),
                  ("cli1000", "quillo-cli code, 1,000 accounts")]:
    ratios = [a / b for a, b in zip(rows[key], base)]
    print(f"| {name} | {statistics.median(rows[key]):.0f} ms | {statistics.median(ratios):.2f}× | "
          f"{faults.get(key, '—')} |")
PY
fi
echo
echo "load after: $(uptime)"
