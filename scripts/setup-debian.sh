#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; only those missing. Idempotent; run as root.
set -euo pipefail
PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config xxd git clang clang-format libclang-rt-14-dev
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
  dropbear-bin
  # what the unpacked ProFTPD and pure-ftpd below link against
  libhiredis0.14 libmemcached11 libmemcachedutil2 libpcre2-posix3 libsodium23
  zip unzip p7zip-full
  xvfb xauth libxtst6 webkit2gtk-driver openbox gnome-keyring dbus-daemon dbus-x11 libsecret-tools curl fonts-dejavu-core
  # reference clients of the benchmarks, and the buses of a desktop session for the start-up's
  lftp filezilla rclone libglib2.0-bin at-spi2-core
  nodejs npm
)
# Servers whose packages would replace vsftpd (each conflicts with every other FTP server) are
# only unpacked, into peers-pkgs/ beside this script's repository; tests/peers runs them from there.
unpack_peer_packages() {
  local dir root want have
  dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/peers-pkgs
  want="proftpd-core proftpd-mod-crypto pure-ftpd"
  have=$(cat "$dir/unpacked" 2>/dev/null || true)
  [ "$have" = "$want" ] && [ -x "$dir/root/usr/sbin/proftpd" ] && [ -x "$dir/root/usr/sbin/pure-ftpd" ] && return 0
  echo "setup: unpacking $want into $dir"
  rm -rf "$dir"; mkdir -p "$dir/debs"
  root=$dir/root
  # apt's download user cannot write here; the folder is ours alone
  # shellcheck disable=SC2086 # one word per package
  (cd "$dir/debs" && { apt-get download -qq $want 2>/dev/null || { apt-get update -qq && apt-get download -qq $want 2>/dev/null; }; }) || true
  for deb in "$dir"/debs/*.deb; do dpkg -x "$deb" "$root"; done
  [ -x "$root/usr/sbin/proftpd" ] && [ -x "$root/usr/sbin/pure-ftpd" ] && [ -f "$root/usr/lib/proftpd/mod_tls.so" ] \
    || { echo "setup: unpacking $want failed" >&2; exit 1; }
  echo "$want" > "$dir/unpacked"
}
trap unpack_peer_packages EXIT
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
