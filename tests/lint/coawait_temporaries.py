#!/usr/bin/env python3
"""g++ 12 destroys aggregate temporaries twice inside a co_await expression (a lambda whose captures
own something, or a braced record, passed straight to an awaited call). Flags such lambdas (a
capture list other than empty, [&], [&x...] or [this]) and records built as Type{...} inside a
co_await statement."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
capture = re.compile(r"\[([^\[\]]*)\]\s*(\([^)]*\))?\s*(mutable\s*)?(->[^{]*)?\{")
# A record built in place: a type name (ours are PascalCase) followed by its braces.
record = re.compile(r"\b([A-Z]\w*(?:::\w+)*)\s*\{")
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
        # `if (co_await ...) co_return Type{...}`: what follows the co_return is not awaited
        statement = re.split(r"\bco_return\b", statement)[0]
        line = text.count("\n", 0, match.start()) + 1
        built = record.search(statement)
        if built:
            bad.append(f"{path.relative_to(root)}:{line}: {built.group(1)}{{...}} built inside co_await")
            continue
        for lam in capture.finditer(statement):
            items = [c.strip() for c in lam.group(1).split(",") if c.strip()]
            if all(c == "this" or c.startswith("&") for c in items):
                continue
            bad.append(f"{path.relative_to(root)}:{line}: lambda with owning captures [{lam.group(1)}] inside co_await")
            break
for b in bad:
    print(b)
sys.exit(1 if bad else 0)
