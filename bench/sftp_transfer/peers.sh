# Sourced by the SFTP transfer benches: builds the runner and the relay, starts the peers in the
# bench's own folder with one cipher for every client, and removes it all when the bench ends.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "$root" && mkdir -p "${BUILD:-build}" && cd "${BUILD:-build}" && pwd)
export BENCH_CIPHER=${BENCH_CIPHER:-aes128-gcm@openssh.com}
# RUNNER: another quillora-invoke to measure (one built from an earlier commit, say).
runner=${RUNNER:-$build/quillora-invoke}

start_bench_peers() {
  work=$build/bench-$1
  peers=$work/peers
  mkdir -p "$work"
  [ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target quillora-invoke tcp-relay >/dev/null
  "$root/tests/peers/start-peers" "$peers" >/dev/null
  trap '"$root/tests/peers/stop-peers" "$peers" >/dev/null 2>&1 || true; kill ${relay_pid:-} 2>/dev/null || true; rm -rf "$work"' EXIT
  set -a; . "$peers/env"; set +a
  # The server offers one cipher, so both clients use it; sshd re-reads its config on SIGHUP.
  echo "Ciphers $BENCH_CIPHER" >> "$peers/ssh/sshd.conf"
  kill -HUP "$(cat "$peers/run/sshd.pid")"
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/$SSH_HOST/$SSH_PORT") 2>/dev/null && break
    sleep 0.05
  done
}
