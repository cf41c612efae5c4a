#!/usr/bin/env bash
# Builds the fuzz targets with clang (apart from the main build) and runs one of them briefly.
#   run-fuzz.sh build SOURCE_DIR BUILD_DIR        configure, build, write the seed corpora
#   run-fuzz.sh run BUILD_DIR TARGET SECONDS      fuzz TARGET from its seeds for SECONDS
set -euo pipefail

write_seeds() {
  local build=$1
  local sftp="$build/seeds/sftp_codec_fuzz" ppk="$build/seeds/ppk_fuzz"
  mkdir -p "$sftp" "$ppk"
  # Streams of well-formed server packets; the first byte of each seed is the read size.
  python3 - "$sftp" <<'PY'
import struct, sys, os
def s(b): b = b.encode() if isinstance(b, str) else b; return struct.pack(">I", len(b)) + b
def pkt(t, body): return struct.pack(">IB", len(body) + 1, t) + body
u32 = lambda v: struct.pack(">I", v)
u64 = lambda v: struct.pack(">Q", v)
attrs = u32(0x8000000F) + u64(1234) + u32(1000) + u32(1000) + u32(0o100644) + u32(1) + u32(2) + u32(1) + s("k") + s("v")
seeds = {
  "version": pkt(2, u32(3) + s("limits@openssh.com") + s("1") + s("statvfs@openssh.com") + s("2")),
  "status": pkt(101, u32(1) + u32(2) + s("No such file") + s("")) + pkt(101, u32(2) + u32(1)),
  "handle_data": pkt(102, u32(3) + s("\x00\x01handle")) + pkt(103, u32(4) + s(bytes(range(256)) * 4)),
  "name": pkt(104, u32(5) + u32(3) + s(".") + s("drwx .") + u32(0) + s("..") + s("") + u32(4) + u32(0o40755)
              + s("file\xff") + s("-rw file") + attrs),
  "attrs": pkt(105, u32(6) + attrs),
  "limits": pkt(201, u32(7) + u64(262144) + u64(261120) + u64(261120) + u64(1024)),
  "statvfs": pkt(201, u32(8) + b"".join(u64(i) for i in range(11))),
}
for i, (name, data) in enumerate(seeds.items()):
  with open(os.path.join(sys.argv[1], name), "wb") as f:
    f.write(bytes([i * 9 % 64]) + data)
PY
  # Key files as puttygen writes them; the fuzz target uses the passphrase "fuzz".
  local pass="$build/seeds/pass"
  printf fuzz > "$pass"
  [ -f "$ppk/ed25519.v3" ] || puttygen -q -t ed25519 -o "$ppk/ed25519.v3" --new-passphrase /dev/null
  [ -f "$ppk/ecdsa.v3" ] || puttygen -q -t ecdsa -b 256 -o "$ppk/ecdsa.v3" --new-passphrase "$pass" \
      --ppk-param memory=64,passes=1
  [ -f "$ppk/rsa.v2" ] || puttygen -q -t rsa -b 1024 -o "$ppk/rsa.v2" --new-passphrase "$pass" \
      --ppk-param version=2 2>/dev/null
  [ -f "$ppk/ed25519.v2" ] || puttygen "$ppk/ed25519.v3" -P -o "$ppk/ed25519.v2" --new-passphrase /dev/null \
      --ppk-param version=2
  [ -f "$ppk/rsa.plain" ] || puttygen -q -t rsa -b 1024 -o "$ppk/rsa.plain" --new-passphrase /dev/null 2>/dev/null
  [ -f "$ppk/dsa.plain" ] || puttygen -q -t dsa -b 1024 -o "$ppk/dsa.plain" --new-passphrase /dev/null 2>/dev/null
  [ -f "$ppk/ecdsa.plain" ] || puttygen -q -t ecdsa -b 384 -o "$ppk/ecdsa.plain" --new-passphrase /dev/null
  # The same keys as bare blobs (type index, public length, public blob, private blob).
  python3 - "$ppk" <<'PY'
import base64, os, sys
types = ["ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", "ssh-dss", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"]
folder = sys.argv[1]
for name in ["ed25519.v3", "rsa.plain", "dsa.plain", "ecdsa.plain"]:
  lines = open(os.path.join(folder, name)).read().splitlines()
  def block(header):
    i = next(n for n, l in enumerate(lines) if l.startswith(header))
    count = int(lines[i].split(": ")[1])
    return base64.b64decode("".join(lines[i + 1:i + 1 + count]))
  algorithm = lines[0].split(": ")[1]
  pub, priv = block("Public-Lines"), block("Private-Lines")
  with open(os.path.join(folder, name + ".blobs"), "wb") as f:
    f.write(bytes([types.index(algorithm)]) + len(pub).to_bytes(2, "big") + pub + priv)
PY
}

case "${1:-}" in
build)
  src=$2 build=$3
  cmake -S "$src/tests/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DQUILLORA_SOURCE_DIR="$src" >/dev/null
  cmake --build "$build"
  write_seeds "$build"
  ;;
run)
  build=$2 target=$3 seconds=$4
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target/"
  rm -rf "$corpus"
  mkdir -p "$corpus" "$artifacts"
  # New inputs go to the scratch corpus; a crash leaves its input under artifacts/ and fails the test.
  "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
      -artifact_prefix="$artifacts" -print_final_stats=1 "$corpus" "$build/seeds/$target"
  ;;
*)
  echo "usage: $0 build SOURCE_DIR BUILD_DIR | run BUILD_DIR TARGET SECONDS" >&2
  exit 2
  ;;
esac
