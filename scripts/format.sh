#!/usr/bin/env bash
# Lays out the C++ sources of src/, tests/, bench/ and tools/ by .clang-format,
# in place. With --check it changes nothing and fails when a file is not laid
# out so. Needs clang-format 19 (apt-get install clang-format-19): another
# major version lays out some constructs differently.
#
#   CLANG_FORMAT  the clang-format 19 to run (default: clang-format-19, else
#                 clang-format when it is version 19)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=(-i)
case "${1:-}" in
  "") ;;
  --check) mode=(--dry-run -Werror) ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

cf="${CLANG_FORMAT:-}"
if [[ -z "$cf" ]]; then
  for candidate in clang-format-19 clang-format; do
    if command -v "$candidate" >/dev/null 2>&1; then cf="$candidate"; break; fi
  done
fi
if [[ -z "$cf" ]]; then
  echo "format: clang-format 19 not found (apt-get install clang-format-19)" >&2
  exit 2
fi
if ! "$cf" --version | grep -q "version 19\."; then
  echo "format: $cf is not clang-format 19 ($("$cf" --version))" >&2
  exit 2
fi

git ls-files -z -- src tests bench tools | grep -zE '\.(cpp|cc|cxx|h|hpp|hh|inc)$' \
  | xargs -0 -r -n 32 "$cf" --style=file "${mode[@]}"
