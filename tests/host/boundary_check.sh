#!/usr/bin/env bash
# The program and the application library meet only through the shared embedding library and the library's
# entry points: the program carries no vault, transfer, service or screen code of its own, the library
# exports nothing but its entry points, and both load the one embedding library.
# usage: boundary_check.sh QUILLO LIBQUILLO_APP LIBQUILLO_EMBEDDING
set -eu
program=$1
app=$2
embedding=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in nm readelf ldd c++filt; do command -v "$tool" >/dev/null || fail "$tool is not installed"; done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "== quillo defines no application code"
nm -C --defined-only "$program" > "$tmp/program-symbols" || fail "nm cannot read $program"
[ -s "$tmp/program-symbols" ] || fail "$program has no symbol table to check (stripped?)"
# Classes and functions of the vault, transfer, service, shell and screens, and the embedding layer's own
# code (which must come from the shared library, not a copy).
core='quillo::(LocalStore|StoreLock|VaultRepository|Account[A-Z:(]|generateCode|decodeBase32|parseOtpauthUri|importAccounts|MigrationPayload|QrCodeRenderer|SyncEngine|ApiClient|HttpClient|SignIn|UpdateChecker|DeviceReporter|AppRoot|AppContext|HomeScreen|SettingsScreen|ManualEntryScreen|StandardMessageCodec::|StandardMethodCodec::|BinaryMessenger::send|MethodChannel::invokeMethod)'
if grep -E "$core" "$tmp/program-symbols" > "$tmp/found"; then
  head -20 "$tmp/found" >&2
  fail "quillo defines $(wc -l < "$tmp/found") symbols of the application's or the embedding layer's code"
fi

echo "== libquillo_app.so exports its entry points only"
# Symbols the linker keeps in the dynamic table as local (lower-case types but "u", a unique global) are not
# visible to other objects.
nm -D -C --defined-only "$app" | awk '$2 ~ /^[A-Zu]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }' | sort > "$tmp/exports"
printf '%s\n' \
  'quillo::openHostStore()' \
  'quillo::startApplication(quillo::BinaryMessenger&, quillo::PluginRegistry&, QWidget&, std::function<std::optional<QString> ()>)' \
  | sort > "$tmp/expected"
if ! diff -u "$tmp/expected" "$tmp/exports"; then
  fail "libquillo_app.so exports other symbols than its entry points"
fi

echo "== one embedding library for both"
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
needed "$program" | grep -qx 'libquillo_app.so' || fail "quillo does not load libquillo_app.so"
needed "$program" | grep -qx 'libquillo_embedding.so' || fail "quillo does not load libquillo_embedding.so"
needed "$app" | grep -qx 'libquillo_embedding.so' || fail "libquillo_app.so does not load libquillo_embedding.so"
resolved() { ldd "$1" | sed -n 's/^[[:space:]]*libquillo_embedding.so => \([^ ]*\) .*/\1/p'; }
expected=$(readlink -f "$embedding")
[ "$(readlink -f "$(resolved "$program")")" = "$expected" ] || fail "quillo loads another libquillo_embedding.so: $(resolved "$program")"
[ "$(readlink -f "$(resolved "$app")")" = "$expected" ] || fail "libquillo_app.so loads another libquillo_embedding.so: $(resolved "$app")"
nm -D -C --defined-only "$embedding" | grep -q 'quillo::BinaryMessenger::' \
  || fail "libquillo_embedding.so does not export the messenger"

echo "== Qt Multimedia and ZXing-cpp wait for the camera and the first code to read"
# Their modules bring them in when first needed; neither the program nor the library may load them (Qt
# Multimedia with the sound libraries behind it) at start.
for binary in "$program" "$app"; do
  if ldd "$binary" | grep -q 'libQt6Multimedia'; then fail "$(basename "$binary") loads Qt Multimedia at start"; fi
  if ldd "$binary" | grep -q 'libZXing'; then fail "$(basename "$binary") loads ZXing-cpp at start"; fi
  # The keyring module (libsecret, GLib's D-Bus) comes with the first sealed store that asks for it.
  if ldd "$binary" | grep -q 'libsecret'; then fail "$(basename "$binary") loads libsecret at start"; fi
done
echo "OK"
