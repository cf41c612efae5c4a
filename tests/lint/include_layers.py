#!/usr/bin/env python3
"""Fails on an include under src/ that points up the layers, or sideways between two areas of one
layer: core, then platform, then local, then the engines (ftp, ssh) with keychain and updater, then
sftp, then remote, then watch, then webext, then shell and commands. src/sftp and src/ftp never
include each other, and src/webext includes nothing of src/shell. src/commands and src/watch reach
a server's files through RemoteFiles only: neither includes src/sftp or src/ftp, save the commands
named in PROTOCOL_COMMANDS; src/remote includes nothing of the SFTP protocol or transfers.

usage: include_layers.py SOURCE_ROOT
"""
import pathlib
import re
import sys

import lint_report

LAYERS = [
    {"core"},
    {"platform"},
    {"local"},
    {"ftp", "ssh", "keychain", "updater"},
    {"sftp"},
    {"remote"},
    {"watch"},
    {"webext", "egl"},
    {"shell", "commands"},
]
LAYER = {area: level for level, areas in enumerate(LAYERS) for area in areas}
# Two engines of one job: what spans both lives in src/remote.
APART = {("sftp", "ftp"), ("ftp", "sftp")}
# What callers of a server's files go through instead of an engine: core/remote_files.hpp, resolved
# by src/remote.
ENGINES = {"sftp", "ftp"}
THROUGH_REMOTE_FILES = {"commands", "watch"}
# The commands that are one protocol's by nature, and may reach its engine.
PROTOCOL_COMMANDS = {
    "src/commands/ssh.cpp",  # SSH connections and the terminal; the session list and disconnect of both
    "src/commands/ssh_config.cpp",  # the SSH configuration file
    "src/commands/git.cpp",  # remote git status, over a command
    "src/commands/archive.cpp",  # remote archives, over a command
    "src/commands/ftp.cpp",  # the FTP connect
}
# Folders of an engine that an upper area may not reach into.
INSIDES = {"remote": ("sftp/protocol/", "sftp/transfer/")}
INCLUDE = re.compile(r'^\s*#\s*include\s+"(([a-z_]+)/[^"]*)"')


def faults(root):
    src = root / "src"
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h") or path.parent == src:
            continue
        area = path.relative_to(src).parts[0]
        if area not in LAYER:
            yield f"{path.relative_to(root)}: src/{area} has no place in the layers"
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match or match.group(2) == area:
                continue
            target = match.group(2)
            where = f"{path.relative_to(root)}:{number}: {line.strip()}"
            inside = next((folder for folder in INSIDES.get(area, ()) if match.group(1).startswith(folder)), None)
            if inside:
                yield f"{where}: src/{area} may not include src/{inside.rstrip('/')}"
            elif target not in LAYER:
                yield f"{where}: src/{target} has no place in the layers"
            elif LAYER[target] >= LAYER[area] or (area, target) in APART:
                yield f"{where}: src/{area} may not include src/{target}"
            elif (
                area in THROUGH_REMOTE_FILES
                and target in ENGINES
                and path.relative_to(root).as_posix() not in PROTOCOL_COMMANDS
            ):
                yield f"{where}: src/{area} reaches a server through RemoteFiles, not src/{target}"


if __name__ == "__main__":
    sys.exit(lint_report.report(faults(pathlib.Path(sys.argv[1])), "include(s) against the layers"))
