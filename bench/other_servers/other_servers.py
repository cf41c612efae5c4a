#!/usr/bin/env python3
"""other_servers: a large file up and down over SFTP on ProFTPD's mod_sftp, against OpenSSH's sftp
in batch mode, and over FTPS on pure-ftpd, against curl, in one run. Each leg alternates rounds of
ours and the reference and compares the medians. The figure of a leg is the ratio of times, ours /
reference: above 1 ours is slower. The last line is the slowest leg's.

usage: other_servers.py RUNNER PEERS_ENV WORK SIZE_MIB ROUNDS
"""
import filecmp
import importlib.machinery
import importlib.util
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

runner, env_file, work = sys.argv[1:4]
size_mib, rounds = int(sys.argv[4]), int(sys.argv[5])
here = os.path.dirname(os.path.abspath(__file__))
env = dict(line.rstrip("\n").split("=", 1) for line in open(env_file) if "=" in line)


def load_ftp_bench():
    """The FTP clients of bench/ftp_transfer, pointed at our runner."""
    path = os.path.join(here, "..", "ftp_transfer")
    loader = importlib.machinery.SourceFileLoader("ftp_transfer", path)
    spec = importlib.util.spec_from_loader("ftp_transfer", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    module.invoke = runner
    return module


def sftp_legs():
    """Both SFTP directions on ProFTPD, through the SFTP transfer bench: {direction: (ours, reference)}."""
    times_file = os.path.join(work, "sftp-times.json")
    subprocess.run([sys.executable, os.path.join(here, "..", "sftp_transfer", "transfer_bench.py"), "other_servers",
                    runner, env_file, work, str(size_mib), str(rounds), env["PROFTPD_SFTP_PORT"]],
                   check=True, stdout=sys.stderr, env=dict(os.environ, BENCH_TIMES=times_file))
    with open(times_file) as f:
        times = json.load(f)
    return {direction: (times["ours"][key], times["reference"][key]) for direction, key in
            (("upload", "put"), ("download", "get"))}


def ftps_legs():
    """Both FTPS directions on pure-ftpd, each side timed from the start of its connect to the end of the
    transfer: {direction: (ours, reference)}. Neither side's process start counts: a user's transfer runs
    in the app already started, and the runner's start (over a hundred libraries, GTK's among them) took
    up to half of the time on a loaded machine. Each round prints the time from the process start too."""
    ftp = load_ftp_bench()
    port_key = "PUREFTPD_TLS_PORT"
    home = env["FTP_VSFTPD_HOME"]
    owner = os.stat(home).st_uid
    source = os.path.join(home, "bench-other-source.bin")
    uploaded = os.path.join(home, "bench-other-up.bin")
    local_dir = os.path.join(work, "ftp-local")
    os.makedirs(local_dir, exist_ok=True)
    local = os.path.join(local_dir, "file.bin")
    with open("/dev/urandom", "rb") as rnd, open(source, "wb") as out:
        for _ in range(size_mib):
            out.write(rnd.read(1 << 20))
    os.chown(source, owner, owner)
    legs = {}
    try:
        for direction in ("upload", "download"):
            times = {"ours": [], "curl": []}
            for r in range(rounds):
                for name in ("ours", "curl"):
                    for leftover in (local, uploaded):
                        if os.path.exists(leftover):
                            os.remove(leftover)
                    if direction == "upload":
                        shutil.copyfile(source, local)
                    remote = uploaded if direction == "upload" else source
                    start = time.monotonic()
                    if name == "ours":
                        client = ftp.Ours(env, True, os.path.join(work, "ftp-data"), port_key, ready_first=True)
                        client.transfer("sftp_download" if direction == "download" else "sftp_upload", remote, local)
                        end = time.monotonic()
                        t = end - client.connect_start
                        client.close()
                    else:
                        t = ftp.curl(env, True, remote, local, direction == "upload", port_key, own_clock=True)
                        end = time.monotonic()
                    made = uploaded if direction == "upload" else local
                    if os.path.getsize(made) != size_mib << 20 or (r == 0 and not filecmp.cmp(made, source,
                                                                                             shallow=False)):
                        sys.exit(f"{name} FTPS {direction}: the result differs from the source")
                    times[name].append(t)
                    print(f"round {r + 1} FTPS {direction}: {name} {t:.3f} s ({size_mib / t:.0f} MiB/s), "
                          f"{end - start:.3f} s from its process start", file=sys.stderr, flush=True)
            legs[direction] = (times["ours"], times["curl"])
    finally:
        for path in (source, uploaded, local):
            if os.path.exists(path):
                os.remove(path)
    return legs


def main():
    legs = []
    for direction, (ours, reference) in sftp_legs().items():
        legs.append((f"ProFTPD mod_sftp {direction}, against sftp", ours, reference))
    for direction, (ours, reference) in ftps_legs().items():
        legs.append((f"pure-ftpd FTPS {direction}, against curl", ours, reference))
    worst = None
    for name, ours, reference in legs:
        o, r = statistics.median(ours), statistics.median(reference)
        line = (f"ours {size_mib / o:.1f} MiB/s ({o:.2f} s), reference {size_mib / r:.1f} MiB/s ({r:.2f} s), "
                f"ratio {o / r:.3f}")
        print(f"other_servers ({name}): {line}", flush=True)
        if worst is None or o / r > worst[0]:
            worst = (o / r, line)
    print(f"other_servers: {worst[1]}")


if __name__ == "__main__":
    main()
