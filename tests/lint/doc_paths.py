#!/usr/bin/env python3
"""Fails when a page of docs/ names a file or folder of the repository that is not there, so the
house's description cannot drift from the house.

A name counts when it stands in backticks and starts with one of the repository's top folders
(src/, ui/, tests/, bench/, cmake/, docs/, scripts/); a trailing ".*" or "*" stands for any ending.

usage: doc_paths.py SOURCE_ROOT
"""
import pathlib
import re
import sys

import lint_report

TOP = ("src/", "ui/", "tests/", "bench/", "cmake/", "docs/", "scripts/")
NAMED = re.compile(r"`([A-Za-z0-9_./*-]+)`")


def exists(root, name):
    if name.endswith("*"):
        stem = name.rstrip("*").rstrip(".")
        folder, _, prefix = stem.rpartition("/")
        return any(p.name.startswith(prefix) for p in (root / folder).glob("*")) if (root / folder).is_dir() else False
    return (root / name.rstrip("/")).exists()


def main():
    root = pathlib.Path(sys.argv[1])
    missing = []
    for page in sorted((root / "docs").glob("*.md")):
        for number, line in enumerate(page.read_text().splitlines(), 1):
            for name in NAMED.findall(line):
                if name.startswith(TOP) and not exists(root, name):
                    missing.append(f"{page.relative_to(root)}:{number}: {name} does not exist")
    return lint_report.report(missing, "missing paths named in docs/")


if __name__ == "__main__":
    sys.exit(main())
