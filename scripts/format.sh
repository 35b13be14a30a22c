#!/usr/bin/env bash
# Lays out the C++ sources of src/, tests/, bench/ and tools/ by .clang-format,
# in place. With --check it changes nothing and fails when a file is not laid
# out so. Needs clang-format 19: another major version lays out some
# constructs differently. Debian's own is older, so the project's venv gets
# the one PyPI publishes (pinned in scripts/constraints.txt).
#
#   CLANG_FORMAT  the clang-format 19 to run (default: the venv's)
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
  bash scripts/setup.sh
  [[ -x .venv/bin/clang-format ]] ||
    .venv/bin/python -m pip install -q -c scripts/constraints.txt clang-format
  cf=.venv/bin/clang-format
fi
if ! "$cf" --version | grep -q "version 19\."; then
  echo "format: $cf is not clang-format 19 ($("$cf" --version))" >&2
  exit 2
fi

git ls-files -z -- src tests bench tools | grep -zE '\.(cpp|cc|cxx|h|hpp|hh|inc)$' \
  | xargs -0 -r -n 32 "$cf" --style=file "${mode[@]}"
