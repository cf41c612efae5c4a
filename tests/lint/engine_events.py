#!/usr/bin/env python3
"""Fails when a file below the command layer sends an event itself or names one: engines report
through the sinks the command bodies hand them, and src/commands/sinks names every event.

Checked: a call of a member emit or emit_json (Asio's cancellation signal excepted), a literal
string that starts like an event name ("ssh:...", "sftp:...", "app:...", ...), and, in the engines
(src/remote makes the transfers' progress reporters), any use of AppHandle. Comments do not count.

usage: engine_events.py SOURCE_ROOT
"""
import pathlib
import re
import sys

import lint_report

AREAS = ["ssh", "sftp", "ftp", "local", "updater", "watch", "keychain", "remote"]
# Areas that take sinks only, never the host itself.
SINKS_ONLY = set(AREAS) - {"remote"}
# The namespaces of the page's events.
EVENT_NAME = re.compile(r"^(ssh|sftp|ftp|app|dir-watcher|external-edit|update):([a-z_]|$)")
APP_HANDLE = re.compile(r"\bAppHandle\b")
EMIT_CALL = re.compile(r"(?:\.|->)\s*(emit|emit_json)\s*\((?!\s*(boost::)?asio::cancellation_type)")
RAW_START = re.compile(r'R"([^(\s]{0,16})\(')


def scan(text):
    """The code with comments and literals blanked out, and the string literals with their offsets."""
    code, literals = [], []
    i, n = 0, len(text)
    while i < n:
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            code.append(" " * (end - i))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            code.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif (raw := RAW_START.match(text, i)) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            close = ")" + raw.group(1) + '"'
            end = text.find(close, raw.end())
            end = n if end < 0 else end + len(close)
            literals.append((i, text[raw.end():end - len(close)]))
            code.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif text[i] == '"' or (text[i] == "'" and not (i > 0 and text[i - 1].isalnum())):  # not 1'000
            quote, j = text[i], i + 1
            while j < n and text[j] != quote and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            if quote == '"':
                literals.append((i, text[i + 1:j]))
            code.append(" " * (min(j + 1, n) - i))
            i = j + 1
        else:
            code.append(text[i])
            i += 1
    return "".join(code), literals


def faults(root):
    src = root / "src"
    for area in AREAS:
        for path in sorted((src / area).rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".h"):
                continue
            text = path.read_text(errors="replace")
            code, literals = scan(text)
            where = lambda offset: f"{path.relative_to(root)}:{text.count(chr(10), 0, offset) + 1}"
            for call in EMIT_CALL.finditer(code):
                yield f"{where(call.start())}: calls {call.group(1)}; report through a sink instead"
            if area in SINKS_ONLY:
                for use in APP_HANDLE.finditer(code):
                    yield f"{where(use.start())}: uses AppHandle; take the sink the command hands down instead"
            for offset, literal in literals:
                if EVENT_NAME.match(literal):
                    yield f'{where(offset)}: names the event "{literal}"; src/commands/sinks names events'


if __name__ == "__main__":
    sys.exit(lint_report.report(faults(pathlib.Path(sys.argv[1])), "event(s) sent or named below the command layer"))
