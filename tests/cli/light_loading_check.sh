#!/usr/bin/env bash
# quillo-cli runs list, code and add on its own with nothing loaded but QtCore, OpenSSL and the JSON reader;
# everything else it hands to quillo-cli-full, which links the picture, QR, clipboard and network code.
# Usage: light_loading_check.sh QUILLO_CLI QUILLO_CLI_FULL
set -euo pipefail
cli=$1
full=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

heavy=(libQt6Gui libQt6Widgets libQt6Network libQt6DBus libqrencode libZXing libsecret libgio libdbus)
cli_libs=$(ldd "$cli")
for lib in "${heavy[@]}"; do
  if grep -q "$lib" <<< "$cli_libs"; then fail "quillo-cli loads $lib"; fi
done
# The keyring is a module loaded for a sealed store only, not even by the full program at start.
for lib in libsecret libgio; do
  if grep -q "$lib" <<< "$(ldd "$full")"; then fail "quillo-cli-full loads $lib at start"; fi
done
# The names above are the real ones: the full program does load them.
full_libs=$(ldd "$full")
for lib in libQt6Gui libqrencode libZXing; do
  grep -q "$lib" <<< "$full_libs" || fail "quillo-cli-full does not load $lib: the check looks for the wrong name"
done

# Alone, without quillo-cli-full beside it, quillo-cli still runs the vault commands...
cp "$cli" "$tmp/quillo-cli"
store=$tmp/store.json
export HOME=$tmp XDG_DATA_HOME=$tmp/data
"$tmp/quillo-cli" --store "$store" add 'otpauth://totp/Acme:alice?secret=JBSWY3DPEHPK3PXP&issuer=Acme' > /dev/null \
  || fail "add failed without quillo-cli-full"
out=$("$tmp/quillo-cli" --store "$store" code alice --at 0) || fail "code failed without quillo-cli-full"
[[ $out == *"282 760"* ]] || fail "unexpected code output: $out"
"$tmp/quillo-cli" --store "$store" list > /dev/null || fail "list failed without quillo-cli-full"

# ...and says so, with status 1, for a command it hands over.
status=0
"$tmp/quillo-cli" --store "$store" export 2> "$tmp/err" > /dev/null || status=$?
[[ $status == 1 ]] || fail "a hand-over to a missing program ended with status $status"
grep -q "quillo-cli-full" "$tmp/err" || fail "the failed hand-over does not name the program: $(cat "$tmp/err")"

# Beside it, the same command line reaches the full program.
"$cli" --store "$store" --help | grep -q -- "--copy" || fail "the general help did not come from quillo-cli-full"
# quillo-cli finds its own folder without Qt's help: also one whose name is not ASCII.
installed="$tmp/安装 目录"
mkdir "$installed"
cp "$cli" "$full" "$installed/"
"$installed/quillo-cli" --store "$store" --help | grep -q -- "--copy" \
  || fail "the general help did not come from the quillo-cli-full beside a copy in a non-ASCII folder"
echo "ok"
