#!/usr/bin/env bash
# The typed command functions of the interface, as the generator writes them and prettier formats
# them: `write` puts them in ui/src/bridge/commands.ts, `check` fails while that file differs.
# usage: bridge_commands.sh write|check GENERATOR UI_DIR
set -euo pipefail
mode=$1 generator=$2 ui=$3
target=$ui/src/bridge/commands.ts
fresh=$(mktemp)
trap 'rm -f "$fresh"' EXIT
"$generator" | "$ui/node_modules/.bin/prettier" --stdin-filepath "$target" >"$fresh"
case $mode in
  write) cp "$fresh" "$target" ;;
  check)
    if ! diff -u "$target" "$fresh"; then
      echo "ui/src/bridge/commands.ts is stale: run cmake --build build --target ui_bridge_commands" >&2
      exit 1
    fi ;;
  *) echo "usage: $0 write|check GENERATOR UI_DIR" >&2; exit 2 ;;
esac
