#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; only those missing. Idempotent; run as root.
set -euo pipefail
PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config xxd git clang libclang-rt-14-dev
  # libraries
  libboost1.81-dev libboost-json1.81-dev libboost-filesystem1.81-dev libboost-url1.81-dev
  libssh-dev libssl-dev libcurl4-openssl-dev libspdlog-dev libfmt-dev libicu-dev
  libsecret-1-dev libargon2-dev libwebkit2gtk-4.1-dev libgtk-3-dev libfontconfig-dev
  libbrotli-dev brotli libgtest-dev libgmock-dev
  # the display-only EGL driver: the EGL headers and the dispatch library's driver interface
  libegl-dev libglvnd-core-dev
  # programs the app runs
  libarchive-tools xdg-utils
  # media the web view plays (quick look, the queue's completion chime): WebKit decodes through GStreamer
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  # real peers and the window under test
  openssh-server openssh-client vsftpd python3-pyftpdlib python3-openssl python3-cryptography python3-paramiko putty-tools
  zip unzip p7zip-full
  xvfb xauth libxtst6 webkit2gtk-driver openbox gnome-keyring dbus-daemon dbus-x11 libsecret-tools curl fonts-dejavu-core
  # reference clients of the benchmarks
  lftp filezilla
  nodejs npm
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all Debian packages present"
  exit 0
fi
# node/npm may come from elsewhere on a machine that already has them
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=(); for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
  [ ${#missing[@]} -eq 0 ] && { echo "setup: all Debian packages present"; exit 0; }
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
