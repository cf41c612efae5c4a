#!/usr/bin/env python3
"""A whole folder tree down and up, as the interface moves one: our crawl, the folder creation and
then the files three at a time through quillora-invoke, against OpenSSH's `sftp -r` and
`lftp mirror --parallel=3` over sftp:// (and, for FTP, lftp over ftp://), alternating rounds, each
side timed from its own connect to its end. Every side's copy is compared with its source, name by
name and byte by byte, so a side that did not do the work fails the bench. The last line is the
figure: the summed medians of both directions, ours against the faster reference.

usage: tree_bench.py RUNNER PEERS_ENV WORK FILES FOLDERS FILE_SIZE ROUNDS PROTOCOLS
PROTOCOLS: "sftp", "ftp" or "sftp,ftp". FOLDERS 0: one flat folder.
Environment: BENCH_NAME names the figure (tree); BENCH_SSH_PORT and BENCH_FTP_PORT reach the sshd and
vsftpd through other ports (relays); BENCH_REFERENCES picks the references (default "sftp -r,lftp mirror", and "rclone"
for `rclone copy` with its defaults); BENCH_GATE=1 sends our files the way the window does, all in
one call through a transfer gate three wide, rather than one call per file; BENCH_ALSO="NAME=RUNNER,..." adds
other quillora-invoke binaries (an earlier commit's, say) as sides of their own, each with its ratios;
BENCH_DIRECTIONS="get" or "put" measures one direction alone.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

runner, env_file, work = sys.argv[1:4]
files, folders, file_size, rounds = (int(v) for v in sys.argv[4:8])
protocols = sys.argv[8].split(",")
env = dict(line.rstrip("\n").split("=", 1) for line in open(env_file) if "=" in line)
host = env["SSH_HOST"]
ssh_port = os.environ.get("BENCH_SSH_PORT") or env["SSH_PORT"]
ftp_port = os.environ.get("BENCH_FTP_PORT") or env["FTP_VSFTPD_PORT"]
name = os.environ.get("BENCH_NAME", "tree")
references = os.environ.get("BENCH_REFERENCES", "sftp -r,lftp mirror").split(",")
through_gate = os.environ.get("BENCH_GATE") == "1"
directions = os.environ.get("BENCH_DIRECTIONS", "get,put").split(",")
also = [tuple(pair.split("=", 1)) for pair in os.environ.get("BENCH_ALSO", "").split(",") if pair]
IN_FLIGHT = 3
TREE = "bench-tree"


def die(text):
    print(text, file=sys.stderr)
    sys.exit(1)


def make_tree(root, owner=None):
    """FOLDERS folders two levels deep, FILES files spread over them (and the top), every file
    its own bytes."""
    groups = max(1, folders // 10)
    paths = [] if folders == 0 else [os.path.join(root, f"group-{g:03}") for g in range(groups)]
    paths += [os.path.join(root, f"group-{i % groups:03}", f"folder-{i:04}") for i in range(folders - groups)]
    os.makedirs(root)
    for path in paths:
        os.makedirs(path)
    places = [root] + paths
    for i in range(files):
        with open(os.path.join(places[i % len(places)], f"file-{i:05}.bin"), "wb") as out:
            out.write(i.to_bytes(4, "little") * (file_size // 4))
    if owner is not None:
        for top, dirs, names in os.walk(root):
            os.chown(top, owner.st_uid, owner.st_gid)
            for name in names:
                os.chown(os.path.join(top, name), owner.st_uid, owner.st_gid)


def read_tree(root):
    """Every folder and file under root, relative, with the files' bytes."""
    found = {}
    for top, dirs, names in os.walk(root):
        relative = os.path.relpath(top, root)
        found[relative + "/"] = None
        for name in names:
            with open(os.path.join(top, name), "rb") as f:
                found[os.path.join(relative, name)] = f.read()
    return found


def check_copy(source, copy, side):
    if not os.path.isdir(copy):
        die(f"{side}: {copy} was not made")
    want, got = read_tree(source), read_tree(copy)
    if want != got:
        missing = sorted(set(want) - set(got))[:3]
        extra = sorted(set(got) - set(want))[:3]
        differ = [k for k in want if k in got and want[k] != got[k]][:3]
        die(f"{side}: the copy differs from the source (missing {missing}, extra {extra}, differing {differ})")


def remove(*paths):
    for path in paths:
        if os.path.isdir(path):
            shutil.rmtree(path)


class Runner:
    """quillora-invoke with calls in flight by id; events are read past."""

    def __init__(self, binary=runner):
        self.data_dir = tempfile.mkdtemp(dir=work)
        if "sftp" in protocols:
            fingerprint = subprocess.run(["ssh-keygen", "-lf", env["SSH_HOST_KEY_PUB"], "-E", "sha256"], check=True,
                                         capture_output=True, text=True).stdout.split()[1]
            known = {"hosts": {f"{host}:{ssh_port}": [{"algorithm": "ssh-ed25519", "fingerprint": fingerprint}]}}
            with open(os.path.join(self.data_dir, "known_hosts.json"), "w") as out:
                json.dump(known, out)
        log = open(os.environ["BENCH_LOG"], "a") if os.environ.get("BENCH_LOG") else subprocess.DEVNULL
        self.proc = subprocess.Popen([binary, "--data-dir", self.data_dir], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=log, text=True,
                                     env=dict(os.environ, SSL_CERT_FILE=env["FTP_CA"]))
        self.next_id = 0
        self.events = 0

    def send(self, cmd, args):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args}) + "\n")
        self.proc.stdin.flush()
        return self.next_id

    def reply(self):
        """The next reply, whichever call it answers. Events are counted, not decoded: the harness
        should cost as little of our side's time as it can."""
        while True:
            line = self.proc.stdout.readline()
            if not line:
                die("the runner ended early")
            if line.startswith('{"event":'):
                self.events += 1
                continue
            message = json.loads(line)
            if not message["ok"]:
                die(f"call {message['id']} failed: {message['error']}")
            return message

    def call(self, cmd, args):
        call_id = self.send(cmd, args)
        message = self.reply()
        if message["id"] != call_id:
            die(f"{cmd}: an answer to call {message['id']} came instead")
        return message.get("value")

    def many(self, cmd, jobs):
        """Every job, at most IN_FLIGHT at once, the next sent as one ends."""
        pending = iter(jobs)
        running = 0
        for args in pending:
            self.send(cmd, args)
            running += 1
            if running == IN_FLIGHT:
                break
        while running:
            self.reply()
            running -= 1
            for args in pending:
                self.send(cmd, args)
                running += 1
                break

    def close(self):
        self.proc.stdin.close()
        self.proc.stdout.read()
        if self.proc.wait(timeout=60) != 0:
            die("the runner did not exit cleanly")
        shutil.rmtree(self.data_dir, ignore_errors=True)


def connect(ours, protocol):
    if protocol == "sftp":
        config = {"host": host, "port": int(ssh_port), "username": env["SSH_USER"],
                  "auth": {"type": "Password", "value": env["SSH_PASS"]}}
        return ours.call("ssh_connect", {"config": config})
    return ours.call("ftp_connect", {"host": env["FTP_HOST"], "port": int(ftp_port),
                                     "username": env["FTP_VSFTPD_USER"], "password": env["FTP_VSFTPD_PASS"],
                                     "secure": False})


def ours(protocol, direction, remote, local_parent, binary=runner):
    """Seconds from the connect to the last file's answer. Downloads `remote` into local_parent,
    or uploads the folder under local_parent into the folder holding `remote`."""
    side = Runner(binary)
    start = time.monotonic()
    session = connect(side, protocol)
    transfer = {"sessionId": session, "conflictAction": "overwrite", "ftpTransferMode": "binary"}
    if direction == "get":
        plan = side.call("sftp_crawl_remote_paths", {"sessionId": session, "paths": [remote],
                                                      "targetLocalDir": local_parent, "crawlId": "bench-get"})
        side.call("sftp_batch_create_local_dirs", {"paths": [d["local_path"] for d in plan["directories"]]})
    else:
        plan = side.call("sftp_crawl_local_paths", {"paths": [os.path.join(local_parent, TREE)],
                                                     "targetRemoteDir": os.path.dirname(remote),
                                                     "crawlId": "bench-put"})
        side.call("sftp_batch_create_remote_dirs", {"sessionId": session,
                                                     "paths": [d["remote_path"] for d in plan["directories"]]})
    if len(plan["files"]) != files:
        die(f"ours {direction}: the crawl planned {len(plan['files'])} files, not {files}")
    jobs = [dict(transfer, transferId=f"t{i}", remotePath=f["remote_path"], localPath=f["local_path"],
                 fileSize=f["size"]) for i, f in enumerate(plan["files"])]
    command = "sftp_download" if direction == "get" else "sftp_upload"
    if through_gate:
        ends = side.call("transfer_gate_run", {"gate": "bench", "width": IN_FLIGHT, "command": command,
                                                "files": jobs})
        failed = [end for end in ends if end.get("error") or end.get("withdrawn")]
        if failed:
            die(f"ours {direction}: {len(failed)} files failed, the first: {failed[0]}")
    else:
        side.many(command, jobs)
    took = time.monotonic() - start
    side.close()
    return took


def sftp_reference(direction, remote, local_parent):
    batch = os.path.join(work, "batch")
    with open(batch, "w") as out:
        if direction == "get":
            out.write(f'get -r "{remote}" "{local_parent}/"\n')
        else:
            out.write(f'put -r "{os.path.join(local_parent, TREE)}" "{remote}"\n')
    args = ["sftp", "-q", "-b", batch, "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
            "UserKnownHostsFile=/dev/null", "-i", env["SSH_KEY"], "-P", ssh_port, f"{env['SSH_USER']}@{host}"]
    start = time.monotonic()
    done = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    took = time.monotonic() - start
    os.remove(batch)
    if done.returncode != 0:
        die(f"sftp -r failed: {done.stderr}")
    return took


def lftp_reference(protocol, direction, remote, local_parent):
    if protocol == "sftp":
        ssh = (f"ssh -a -x -i {env['SSH_KEY']} -o BatchMode=yes -o StrictHostKeyChecking=no "
               "-o UserKnownHostsFile=/dev/null")
        settings = f'set sftp:connect-program "{ssh}"; '
        login, url = f"{env['SSH_USER']},", f"sftp://{host}:{ssh_port}"
    else:
        settings = "set ftp:ssl-allow no; set ftp:passive-mode yes; "
        login, url = f"{env['FTP_VSFTPD_USER']},{env['FTP_VSFTPD_PASS']}", f"ftp://{env['FTP_HOST']}:{ftp_port}"
    # Down, the copy is named as the remote folder; up, the folder under local_parent goes to `remote`.
    if direction == "get":
        mirror = f'mirror --parallel={IN_FLIGHT} "{remote}" "{os.path.join(local_parent, os.path.basename(remote))}"'
    else:
        mirror = f'mirror -R --parallel={IN_FLIGHT} "{os.path.join(local_parent, TREE)}" "{remote}"'
    args = ["lftp", "-u", login, "-e", f"set net:max-retries 1; {settings}{mirror}; bye", url]
    start = time.monotonic()
    done = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                          env=dict(os.environ, HOME=work))
    took = time.monotonic() - start
    if done.returncode != 0:
        die(f"lftp mirror failed: {done.stderr}")
    return took


def rclone_reference(protocol, direction, remote, local_parent):
    """`rclone copy` with its defaults, the remote given on the command line; over SFTP without
    the hash check after each file, which neither of the others does."""
    if protocol == "sftp":
        where = f":sftp,host={host},port={ssh_port},user={env['SSH_USER']},key_file={env['SSH_KEY']}:"
        extra = ["--sftp-disable-hashcheck"]
    else:
        obscured = subprocess.run(["rclone", "obscure", env["FTP_VSFTPD_PASS"]], check=True, capture_output=True,
                                  text=True).stdout.strip()
        where = (f":ftp,host={env['FTP_HOST']},port={ftp_port},user={env['FTP_VSFTPD_USER']},"
                 f"pass={obscured}:")
        extra = []
    if direction == "get":
        args = [where + remote, os.path.join(local_parent, os.path.basename(remote))]
    else:
        args = [os.path.join(local_parent, TREE), where + remote]
    start = time.monotonic()
    done = subprocess.run(["rclone", "copy", "--config", "/dev/null", *extra, *args], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, env=dict(os.environ, HOME=work))
    took = time.monotonic() - start
    if done.returncode != 0:
        die(f"rclone copy failed: {done.stderr}")
    return took


def sides(protocol):
    found = [("ours", lambda d, r, l: ours(protocol, d, r, l))]
    found += [(label, lambda d, r, l, b=binary: ours(protocol, d, r, l, b)) for label, binary in also]
    if protocol == "sftp" and "sftp -r" in references:
        found.append(("sftp -r", sftp_reference))
    if "lftp mirror" in references:
        found.append(("lftp mirror", lambda d, r, l: lftp_reference(protocol, d, r, l)))
    if "rclone" in references:
        found.append(("rclone", lambda d, r, l: rclone_reference(protocol, d, r, l)))
    return found


totals = {}
made = []
try:
    source = os.path.join(work, "source", TREE)
    make_tree(source)
    for protocol in protocols:
        home = env["SSH_HOME"] if protocol == "sftp" else env["FTP_VSFTPD_HOME"]
        owner = os.stat(home)
        remote_source = os.path.join(home, f"{TREE}-source")
        remote_put = os.path.join(home, TREE)
        local_get = os.path.join(work, "got")
        made += [remote_source, remote_put, local_get]
        remove(remote_source)
        make_tree(remote_source, owner)
        times = {}
        for round_number in range(1, rounds + 1):
            for direction in directions:
                for side, run in sides(protocol):
                    remove(local_get, remote_put)
                    if direction == "get":
                        os.makedirs(local_get)
                        took = run("get", remote_source, local_get)
                        got = os.path.join(local_get, os.path.basename(remote_source))
                        check_copy(remote_source, got, f"{side} get")
                    else:
                        took = run("put", remote_put, os.path.dirname(source))
                        check_copy(source, remote_put, f"{side} put")
                    times.setdefault((side, direction), []).append(took)
                    print(f"{protocol} round {round_number} {direction}: {side} {took:.3f} s", flush=True)
        for side, _ in sides(protocol):
            both = sum(statistics.median(times[(side, d)]) for d in directions)
            for direction in directions:
                print(f"{protocol} {direction}: {side} {statistics.median(times[(side, direction)]):.3f} s")
            totals[(protocol, side)] = both
        ours_sides = ["ours"] + [label for label, _ in also]
        for direction in directions:
            for mine in ours_sides:
                o = statistics.median(times[(mine, direction)])
                for side, _ in sides(protocol)[len(ours_sides):]:
                    r = statistics.median(times[(side, direction)])
                    who = "" if mine == "ours" else f" [{mine}]"
                    print(f"{name} ({protocol} {direction}) against {side}{who}: ours {o:.3f} s, reference {r:.3f} s, "
                          f"ratio {o / r:.3f}")
    ours_total = sum(v for (p, side), v in totals.items() if side == "ours")
    best = {}
    for (protocol, side), v in totals.items():
        if side != "ours" and side not in dict(also) and (protocol not in best or v < best[protocol]):
            best[protocol] = v
    reference_total = sum(best.values())
    for protocol in protocols:
        o = totals[(protocol, "ours")]
        print(f"{name} ({protocol}, {' + '.join(directions)}): ours {o:.3f} s, reference {best[protocol]:.3f} s, "
              f"ratio {o / best[protocol]:.3f}")
    print(f"{name}: ours {ours_total:.3f} s, reference {reference_total:.3f} s, ratio {ours_total / reference_total:.3f}")
finally:
    remove(os.path.join(work, "source"), *made)
