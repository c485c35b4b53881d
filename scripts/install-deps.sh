#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Quillo needs.
# Idempotent: does nothing when everything is already installed.
set -euo pipefail

PACKAGES=(
  cmake g++ make pkg-config ccache clang-format-14
  qt6-base-dev qt6-multimedia-dev qt6-svg-dev qt6-image-formats-plugins qt6-translations-l10n qcoro-qt6-dev
  nlohmann-json3-dev libssl-dev libzxing-dev libqrencode-dev protobuf-compiler
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  libboost1.81-dev libsodium-dev libsqlite3-dev libpq-dev libcurl4-openssl-dev libicu-dev postgresql
  libsecret-1-dev gnome-keyring libsecret-tools
  fonts-noto-cjk xvfb xauth imagemagick qrencode
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  dbus xclip x11-utils xdotool desktop-file-utils appstream dpkg-dev fakeroot file lintian
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
