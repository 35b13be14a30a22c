#!/usr/bin/env bash
# Installs what building and testing kestro needs on a Debian machine:
# Debian packages, then a venv with Python 3.13 at .venv. Safe to re-run.
# The Python 3.13 must be there already: python3.13 on the PATH, or pyenv's.
# Every script that builds or tests runs it first; one that calls another
# exports KESTRO_SETUP_DONE=1 so that the set-up is not checked twice.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ "${KESTRO_SETUP_DONE:-}" == 1 && -x .venv/bin/python ]] && exit 0

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libusb-1.0-0-dev libtbb-dev libspdlog-dev libfmt-dev libgtest-dev libgmock-dev
  clang-14 libclang-rt-14-dev
  mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 xz-utils
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

find_python() {
  if command -v python3.13 >/dev/null 2>&1 && python3.13 -c 'import sys' >/dev/null 2>&1; then
    command -v python3.13
    return
  fi
  if command -v pyenv >/dev/null 2>&1; then
    for p in "$(pyenv root)"/versions/3.13*/bin/python3.13; do
      [[ -x "$p" ]] && { echo "$p"; return; }
    done
  fi
  echo "no Python 3.13 found (python3.13 on PATH, or pyenv's 3.13)" >&2
  return 1
}

if [[ ! -x .venv/bin/python ]] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
  # Found first, on a line of its own: without a Python 3.13 the script
  # stops here (set -e), with the message alone and the old venv kept.
  python313=$(find_python)
  rm -rf .venv
  "$python313" -m venv .venv
fi
# Every tool's version is pinned in one place (see the file).
.venv/bin/python -m pip install -q -c scripts/constraints.txt --upgrade pip >/dev/null
.venv/bin/python -m pip install -q -c scripts/constraints.txt \
  "scikit-build-core>=0.10" "cmake>=3.24" ninja numpy pytest pillow tifffile tqdm mypy
