#!/usr/bin/env python3
"""Start-up cost of a desktop client: time to a visible window, for ours also time until the page
says it is interactive and where that time went (the shell's marks in its start line and the page's
own marks in its ready line, both in wall-clock milliseconds, put on the bench's clock; the web
process's start from the kernel's record of it), and the PSS of the program with every process it
started, 5 s after start.
PSS splits shared library pages among every process on the machine that maps them, so it moves
with what else runs; the private memory of each process (pages no other process maps) does not.
Runs inside an X server (xvfb-run); a window manager (openbox) lists the mapped windows."""
import argparse
import ctypes
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                   ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
x11.XFree.argtypes = [ctypes.c_void_p]

SETTLE_S = 5.0
WINDOW_LIMIT_S = 30.0
# The shell's line when the window's page is requested, with its own marks (its main function
# began, the display opened), and the page's marks in its ready line, in order.
SHELL_LINE = " started"
SHELL_MARKS = (("process start", "main"), ("display open", "display"))
PAGE_MARKS = (("navigation", None), ("page HTML", "html"), ("page parsed", "parsed"), ("scripts evaluated", "evaluated"),
              ("mounted", "mounted"), ("first paint", "paint"), ("app ready", "ready"))


def longs(display, window, name):
    kind, fmt, count, after, data = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
    atom = x11.XInternAtom(display, name, 0)
    if x11.XGetWindowProperty(display, window, atom, 0, 1 << 16, 0, 0, ctypes.byref(kind), ctypes.byref(fmt),
                              ctypes.byref(count), ctypes.byref(after), ctypes.byref(data)) != 0 or not data.value:
        return []
    try:
        return list(ctypes.cast(data.value, ctypes.POINTER(ctypes.c_long * count.value)).contents) if fmt.value == 32 else []
    finally:
        x11.XFree(data)


def family(root_pid):
    """The process and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def memory_kib(pid):
    """(PSS, private) of the process in KiB."""
    fields = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                name, _, rest = line.partition(":")
                if rest.strip().endswith("kB"):
                    fields[name] = int(rest.split()[0])
    except OSError:
        pass
    return fields.get("Pss", 0), fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def shell_marks(line, began_wall):
    """The shell's marks of its start line as seconds after the launch."""
    marks = {name: float(value) for name, value in re.findall(r"\b([a-z]+)=([0-9.]+)", line)}
    return {label: marks[key] / 1000 - began_wall for label, key in SHELL_MARKS if key in marks}


def started_after(pid, began_boot):
    """When the process began, in seconds after the launch (the kernel counts in clock ticks)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return None
    return ticks / os.sysconf("SC_CLK_TCK") - began_boot


def page_marks(line, began_wall):
    """The page's marks of a ready line as seconds after the launch."""
    marks = {name: float(value) for name, value in re.findall(r"\b([a-z]+)=([0-9.]+)", line)}
    if "origin" not in marks:
        return {}
    navigation = marks.pop("origin") / 1000 - began_wall
    return {label: navigation + (marks[key] / 1000 if key else 0) for label, key in PAGE_MARKS if key is None or key in marks}


def start_once(display, command, ready_line):
    home = tempfile.mkdtemp(prefix="bench-start-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CONFIG_HOME=f"{home}/config",
               XDG_CACHE_HOME=f"{home}/cache", GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1")
    root = x11.XDefaultRootWindow(display)
    ready = {}
    began_wall = time.time()
    began_boot = time.clock_gettime(time.CLOCK_BOOTTIME)
    began = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)

    def read_output():
        for raw in proc.stdout:
            line = raw.decode(errors="replace")
            if ready_line and SHELL_LINE in line and "shell" not in ready:
                ready["shell"] = time.monotonic() - began
                ready["shell marks"] = shell_marks(line, began_wall)
            if ready_line and ready_line in line and "at" not in ready:
                ready["at"] = time.monotonic() - began
                ready["marks"] = page_marks(line, began_wall)
    reader = threading.Thread(target=read_output, daemon=True)
    reader.start()
    window = None
    try:
        while window is None and time.monotonic() - began < WINDOW_LIMIT_S:
            pids = set(family(proc.pid))
            for w in longs(display, root, b"_NET_CLIENT_LIST"):
                if set(longs(display, w, b"_NET_WM_PID")) & pids:
                    window = time.monotonic() - began
                    break
            else:
                time.sleep(0.005)
        remaining = SETTLE_S - (time.monotonic() - began)
        if remaining > 0:
            time.sleep(remaining)
        members = family(proc.pid)
        memory = {pid: memory_kib(pid) for pid in members}
        # A client that died before the sample would look small: count only one still running.
        if proc.poll() is not None or not memory.get(proc.pid, (0, 0))[0]:
            sys.exit(f"bench start: {command[0]} ended before its memory was read")
        # A busy machine may take longer than the memory's moment to make the page interactive.
        while ready_line and "at" not in ready and time.monotonic() - began < WINDOW_LIMIT_S:
            time.sleep(0.01)
        steps = dict(ready.get("shell marks", {}))
        if "shell" in ready:
            steps["page requested"] = ready["shell"]
        # The engine's processes, started by the shell: the web process runs the page.
        for pid in members:
            if name_of(pid).startswith("WebKitWebProces") and "web process started" not in steps:
                at = started_after(pid, began_boot)
                if at is not None:
                    steps["web process started"] = at
        steps.update(ready.get("marks", {}))
        return window, ready.get("at"), steps, memory, {pid: name_of(pid) for pid in members}
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        reader.join(timeout=5)
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--session", default="", help="names the session the runs were in, on every summary line")
    args = parser.parse_args()
    on = f" {args.session}" if args.session else ""
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("bench start: no X display")
    wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.7)
    clients = {
        "ours": ([args.app], "The page is interactive"),
        "reference": (["filezilla"], None),
    }
    results = {name: {"window": [], "page": [], "pss": [], "private": []} for name in clients}
    breakdown = {}
    try:
        for run in range(args.runs):
            for name, (command, ready_line) in clients.items():
                window, page, steps, memory, names = start_once(display, command, ready_line)
                if window is None or (ready_line and page is None):
                    sys.exit(f"bench start: {name} showed no window or no interactive page within {WINDOW_LIMIT_S:.0f} s")
                if name == "ours" and not any(n.startswith("WebKitWebProces") and memory[p][0] for p, n in names.items()):
                    sys.exit("bench start: our page's web process was not running when memory was read")
                total = sum(pss for pss, _ in memory.values()) / 1024
                private = sum(own for _, own in memory.values()) / 1024
                detail = ", ".join(f"{names[p]} {pss / 1024:.0f}/{own / 1024:.0f}"
                                   for p, (pss, own) in sorted(memory.items(), key=lambda i: -i[1][0]) if pss)
                print(f"run {run + 1} {name}: load {os.getloadavg()[0]:.1f}, window {window:.3f} s" +
                      (f", page {page:.3f} s" if page else "") +
                      f", PSS {total:.0f} MiB, private {private:.0f} MiB (PSS/private: {detail})", flush=True)
                if steps:
                    print(f"run {run + 1} {name} steps: " + ", ".join(f"{k} {v:.3f} s" for k, v in steps.items()), flush=True)
                    for k, v in steps.items():
                        breakdown.setdefault(k, []).append(v)
                results[name]["window"].append(window)
                results[name]["pss"].append(total)
                results[name]["private"].append(private)
                if page:
                    results[name]["page"].append(page)
    finally:
        wm.terminate()
        wm.wait()
    med = {name: {k: statistics.median(v) for k, v in r.items() if v} for name, r in results.items()}
    ours, ref = med["ours"], med["reference"]
    # Each step's median, in the order of its median, with the window among them.
    steps = {k: statistics.median(v) for k, v in breakdown.items()}
    steps["window map"] = ours["window"]
    ordered = sorted(steps.items(), key=lambda i: i[1])
    print(f"start{on} (ours, median s after launch): " + ", ".join(f"{k} {v:.3f}" for k, v in ordered))
    # Where the time went: each step's share, from the one before it (the first from the launch).
    print(f"start{on} (ours, median s of each step): " +
          ", ".join(f"{k} {v - (ordered[i - 1][1] if i else 0):.3f}" for i, (k, v) in enumerate(ordered)))
    print(f"start{on} (window): ours {ours['window']:.3f} s, reference {ref['window']:.3f} s, ratio {ours['window'] / ref['window']:.2f}")
    print(f"start{on} (memory): ours {ours['pss']:.0f} MiB, reference {ref['pss']:.0f} MiB, ratio {ours['pss'] / ref['pss']:.2f}")
    print(f"start{on} (private memory): ours {ours['private']:.0f} MiB, reference {ref['private']:.0f} MiB, "
          f"ratio {ours['private'] / ref['private']:.2f}")
    print(f"start{on}: ours {ours['page']:.3f} s, reference {ref['window']:.3f} s, ratio {ours['page'] / ref['window']:.2f}")


main()
