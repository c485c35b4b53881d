#!/usr/bin/env bash
# quillo-cli on a sealed store with its keyring slot, against a real gnome-keyring-daemon on a private session
# bus: the remembered key opens the store without a password; once the keyring is gone the command falls back
# to the password sources, and without one stops with the line naming them.
# Usage: sealed_keyring_check.sh QUILLO_CLI   (exit 77: no dbus-run-session or gnome-keyring-daemon)
set -euo pipefail
cli=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" > /dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

if [[ -z ${SEALED_KEYRING_INNER:-} ]]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  mkdir -m 700 "$tmp/run"
  # A bus of its own without service files: nothing is started by activation, so the keyring is exactly the
  # daemon this test starts and ends.
  cat > "$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=$tmp/run</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
CONF
  env -u DBUS_SESSION_BUS_ADDRESS HOME="$tmp" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/data" \
    SEALED_KEYRING_INNER="$tmp" dbus-run-session --config-file="$tmp/bus.conf" -- bash "$0" "$cli"
  exit $?
fi

tmp=$SEALED_KEYRING_INNER
secrets_owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets 2> /dev/null | grep -q 'boolean true'
}
# In the foreground (as a child of this shell), so that this test ends exactly the daemon it started.
printf 'test keyring password' > "$tmp/keyring-password"
gnome-keyring-daemon --foreground --unlock --components=secrets < "$tmp/keyring-password" > /dev/null 2>&1 &
keyring=$!
trap 'kill "$keyring" 2> /dev/null || true; wait "$keyring" 2> /dev/null || true' EXIT
for _ in $(seq 100); do secrets_owned && break; sleep 0.1; done
secrets_owned || fail "gnome-keyring-daemon did not take org.freedesktop.secrets"
store=$tmp/vault.json
printf 'a vault password\n' > "$tmp/pw"
"$cli" --store "$store" add 'otpauth://totp/Acme:alice?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=Acme' > /dev/null
"$cli" --store "$store" --password-file "$tmp/pw" protect on > /dev/null || fail "protect on"
"$cli" --store "$store" --password-file "$tmp/pw" protect remember > /dev/null || fail "protect remember"
[[ $("$cli" --store "$store" protect status) == *"记住"* ]] || fail "status does not tell the key is remembered"
grep -q "GEZDGNBVGY3TQOJQ" "$store" && fail "the secret is in the sealed file"

# Remembered: no password source at all, and the code is there.
out=$("$cli" --store "$store" code --at 59 < /dev/null) || fail "code through the keyring failed"
[[ $out == *"287 082"* ]] || fail "unexpected code through the keyring: $out"

# The keyring gone: the password sources still open it; without one, the refusal names them.
kill "$keyring"
wait "$keyring" 2> /dev/null || true
for _ in $(seq 50); do secrets_owned || break; sleep 0.1; done
secrets_owned && fail "the keyring still answers after it was ended"
out=$("$cli" --store "$store" --password-file "$tmp/pw" code --at 59 < /dev/null 2> "$tmp/err") \
  || fail "code with --password-file after the keyring went: $(cat "$tmp/err")"
[[ $out == *"287 082"* ]] || fail "unexpected code with --password-file: $out"
grep -q "未使用系统密钥环" "$tmp/err" || fail "the fallback does not say why: $(cat "$tmp/err")"
status=0
"$cli" --store "$store" code --at 59 < /dev/null > "$tmp/out" 2> "$tmp/err" || status=$?
[[ $status == 1 ]] || fail "without keyring and password the status is $status"
grep -q -- "--password-file" "$tmp/err" && grep -q -- "--password-fd" "$tmp/err" \
  || fail "the refusal does not name the options: $(cat "$tmp/err")"
echo "ok"
