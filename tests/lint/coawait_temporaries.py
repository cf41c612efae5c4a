#!/usr/bin/env python3
"""g++ 12 destroys aggregate temporaries twice inside a co_await expression (a lambda whose captures
own something, passed straight to an awaited call). Flags such lambdas: a capture list other than
empty, [&], [&x...] or [this] inside a co_await statement."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
capture = re.compile(r"\[([^\[\]]*)\]\s*(\([^)]*\))?\s*(mutable\s*)?(->[^{]*)?\{")
bad = []
for path in sorted(p for d in ("src", "bench", "tests") for ext in ("cpp", "hpp") for p in root.glob(f"{d}/**/*.{ext}")):
    text = path.read_text(errors="replace")
    # blank out comments and string literals, keeping line numbers
    text = re.sub(r"//[^\n]*|/\*.*?\*/|\"(?:\\.|[^\"\\\n])*\"",
                  lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    for match in re.finditer(r"co_await\b", text):
        # the statement that holds this co_await
        end = text.find(";", match.end())
        statement = text[match.end(): end if end >= 0 else len(text)]
        for lam in capture.finditer(statement):
            items = [c.strip() for c in lam.group(1).split(",") if c.strip()]
            if all(c == "this" or c.startswith("&") for c in items):
                continue
            line = text.count("\n", 0, match.start()) + 1
            bad.append(f"{path.relative_to(root)}:{line}: lambda with owning captures [{lam.group(1)}] inside co_await")
            break
for b in bad:
    print(b)
sys.exit(1 if bad else 0)
