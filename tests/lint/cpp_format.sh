#!/usr/bin/env bash
# Every C++ file of the repository is as clang-format writes it under .clang-format.
set -euo pipefail
cd "$1"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard '*.cpp' '*.hpp' '*.c' '*.h')
else
  mapfile -t files < <(find src tests bench \( -name '*.cpp' -o -name '*.hpp' -o -name '*.c' -o -name '*.h' \) -not -path '*/node_modules/*')
fi
# a file listed but deleted in the work tree is not there to check
present=(); for f in "${files[@]}"; do [ -f "$f" ] && present+=("$f"); done
clang-format --dry-run --Werror "${present[@]}"
