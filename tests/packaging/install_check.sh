#!/usr/bin/env bash
# The desktop program as users get it: installed into a temporary prefix (layout, RUNPATH, desktop entry and
# AppStream data validated, application id used alike everywhere), packaged as a .deb (contents and
# dependencies checked, quillo-cli run from the unpacked package), and started once under Xvfb.
# usage: install_check.sh BUILD_DIR VERSION
# No pipefail: "cmd | grep -q" would fail whenever grep stops reading early.
set -eu
BUILD=$1
VERSION=$2
ID=app.quillo.Quillo
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null || fail "$1 is not installed (scripts/install-deps.sh installs it)"; }
for tool in desktop-file-validate appstreamcli dpkg-deb dpkg-shlibdeps readelf xvfb-run xwininfo; do need "$tool"; done

echo "== cmake --install into a temporary prefix"
prefix=$tmp/prefix
cmake --install "$BUILD" --prefix "$prefix" --component desktop > "$tmp/install.log"
for path in bin/quillo bin/quillo-cli lib/quillo/libquillo_app.so lib/quillo/libquillo_embedding.so \
            lib/quillo/libquillo_camera_qt.so lib/quillo/libquillo_barcode.so lib/quillo/libquillo_keyring.so libexec/quillo-search-provider libexec/quillo-cli-full \
            share/applications/$ID.desktop share/metainfo/$ID.metainfo.xml \
            share/icons/hicolor/scalable/apps/$ID.svg \
            share/gnome-shell/search-providers/$ID.search-provider.ini \
            share/krunner/dbusplugins/$ID.desktop share/dbus-1/services/$ID.SearchProvider.service; do
  [ -e "$prefix/$path" ] || fail "$path is not installed"
done
for size in 16 22 24 32 48 64 128 256 512; do
  icon=$prefix/share/icons/hicolor/${size}x${size}/apps/$ID.png
  [ -f "$icon" ] || fail "no ${size}px icon"
  case "$(file "$icon")" in *"$size x $size"*) ;; *) fail "the ${size}px icon has another size: $(file "$icon")" ;; esac
done
readelf -d "$prefix/bin/quillo" | grep -q 'RUNPATH.*\$ORIGIN/../lib/quillo' || fail "quillo has no RUNPATH to lib/quillo"
(cd / && env -u LD_LIBRARY_PATH ldd "$prefix/bin/quillo") | grep -q "libquillo_app.so => $prefix/bin/../lib/quillo/" \
  || fail "quillo does not find its library in the prefix"
(cd / && env -u LD_LIBRARY_PATH ldd "$prefix/bin/quillo") | grep -q "libquillo_embedding.so => $prefix/bin/../lib/quillo/" \
  || fail "quillo does not find the embedding library in the prefix"

echo "== desktop entry, AppStream, search provider files"
desktop-file-validate "$prefix/share/applications/$ID.desktop"
desktop-file-validate "$prefix/share/krunner/dbusplugins/$ID.desktop"
appstreamcli validate --no-net "$prefix/share/metainfo/$ID.metainfo.xml"
grep -qx "Icon=$ID" "$prefix/share/applications/$ID.desktop" || fail "the desktop entry names another icon"
grep -q "<id>$ID</id>" "$prefix/share/metainfo/$ID.metainfo.xml" || fail "the AppStream id differs"
grep -q "<launchable type=\"desktop-id\">$ID.desktop</launchable>" "$prefix/share/metainfo/$ID.metainfo.xml" \
  || fail "the AppStream data launches another desktop file"
ini=$prefix/share/gnome-shell/search-providers/$ID.search-provider.ini
grep -qx "DesktopId=$ID.desktop" "$ini" || fail "the search provider names another desktop file"
grep -qx "BusName=$ID.SearchProvider" "$ini" || fail "the search provider names another bus name"
grep -qx "X-Plasma-DBusRunner-Service=$ID.SearchProvider" "$prefix/share/krunner/dbusplugins/$ID.desktop" \
  || fail "the runner names another bus name"
service=$prefix/share/dbus-1/services/$ID.SearchProvider.service
grep -qx "Name=$ID.SearchProvider" "$service" || fail "the D-Bus service has another name"
grep -qx "Exec=$prefix/libexec/quillo-search-provider" "$service" || fail "the D-Bus service starts another program"

echo "== quillo-cli from the installed tree"
"$prefix/bin/quillo-cli" --help > "$tmp/help" || fail "quillo-cli --help failed"
grep -q -- "--copy" "$tmp/help" || fail "quillo-cli --help does not mention --copy"

echo "== Debian package"
cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$tmp/deb" > "$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; fail "cpack failed"; }
deb=$tmp/deb/quillo_${VERSION}_amd64.deb
[ -f "$deb" ] || fail "no $deb: $(ls "$tmp/deb")"
dpkg-deb --contents "$deb" | awk '{print $6}' > "$tmp/contents"
for path in ./usr/bin/quillo ./usr/bin/quillo-cli ./usr/lib/quillo/libquillo_app.so ./usr/lib/quillo/libquillo_embedding.so \
            ./usr/lib/quillo/libquillo_camera_qt.so ./usr/lib/quillo/libquillo_barcode.so ./usr/lib/quillo/libquillo_keyring.so ./usr/libexec/quillo-search-provider ./usr/libexec/quillo-cli-full \
            ./usr/share/applications/$ID.desktop ./usr/share/metainfo/$ID.metainfo.xml \
            ./usr/share/icons/hicolor/48x48/apps/$ID.png ./usr/share/icons/hicolor/scalable/apps/$ID.svg \
            ./usr/share/gnome-shell/search-providers/$ID.search-provider.ini \
            ./usr/share/krunner/dbusplugins/$ID.desktop ./usr/share/dbus-1/services/$ID.SearchProvider.service \
            ./usr/share/doc/quillo/copyright ./usr/share/doc/quillo/changelog.gz; do
  grep -qx "$path" "$tmp/contents" || fail "the package lacks $path"
done
allowed='^\./$|^\./usr/$|^\./usr/(lib|share)/$|^\./usr/(bin|libexec|lib/quillo|share/(applications|metainfo|icons|gnome-shell|krunner|dbus-1|doc/quillo))(/.*)?$|^\./usr/share/doc/$'
if grep -Ev "$allowed" "$tmp/contents"; then
  fail "the package holds files outside the desktop program's places"
fi
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
names=$(echo "$depends" | tr ',' '\n' | sed -e 's/(.*)//' -e 's/ //g')
for package in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libqt6network6 libqt6dbus6 libssl3 qt6-qpa-plugins; do
  echo "$names" | grep -Fxq "$package" || fail "Depends lacks $package"
done
if echo "$names" | grep -q quillo; then fail "the package depends on itself"; fi
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "not an amd64 package"
root=$tmp/root
dpkg-deb -x "$deb" "$root"
grep -qx "Exec=/usr/libexec/quillo-search-provider" "$root/usr/share/dbus-1/services/$ID.SearchProvider.service" \
  || fail "the packaged D-Bus service does not start /usr/libexec/quillo-search-provider"
"$root/usr/bin/quillo-cli" --help > /dev/null || fail "quillo-cli from the package failed"
(cd / && env -u LD_LIBRARY_PATH ldd "$root/usr/bin/quillo") | grep -q "libquillo_app.so => $root/usr/bin/../lib/quillo/" \
  || fail "the packaged quillo does not find its library"
if command -v lintian >/dev/null; then
  # Only the tags that would mean a broken package; policy niceties (changelog, man pages) are not checked.
  lintian --no-tag-display-limit "$deb" > "$tmp/lintian" 2>&1 || true
  if grep -E '(binary-or-shlib-defines-rpath|no-copyright-file|no-changelog|extended-description-line-too-long|missing-dependency-on-libc|library-not-linked-against-libc|unstripped-binary-or-object|desktop-entry-invalid|appstream-metadata-invalid|wrong-file-owner|non-standard-executable-perm|executable-not-elf-or-script|package-installs-into-obsolete-dir)' "$tmp/lintian"; then
    fail "lintian found faults"
  fi
fi

echo "== the installed program starts under Xvfb"
home=$tmp/home
mkdir -p "$home/config" "$home/data" "$home/cache" "$home/runtime"
chmod 700 "$home/runtime"
cat > "$tmp/start.sh" <<'INNER'
set -u
"$1" > "$2/quillo.log" 2>&1 &
pid=$!
for _ in $(seq 150); do
  if xwininfo -root -tree | grep -q '"Quillo"'; then
    kill -0 "$pid" 2>/dev/null || exit 3
    kill "$pid"; wait "$pid"
    exit 0
  fi
  kill -0 "$pid" 2>/dev/null || exit 2
  sleep 0.1
done
kill "$pid"
exit 1
INNER
status=0
env -u QT_QPA_PLATFORM -u LD_LIBRARY_PATH HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime" \
  xvfb-run -a bash "$tmp/start.sh" "$prefix/bin/quillo" "$tmp" || status=$?
case $status in
  0) ;;
  1) cat "$tmp/quillo.log"; fail "no Quillo window appeared" ;;
  *) cat "$tmp/quillo.log"; fail "the installed program ended by itself (status $status)" ;;
esac
echo "install, package and start: ok"
