#!/usr/bin/env bash
# Runs every test: the C++ unit tests, the Python tests, the C++ tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the platform checks.
# Every build here makes compiler warnings errors (KESTRO_WERROR); a user's
# build does not.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export KESTRO_SETUP_DONE=1

JOBS=$(nproc)
export PATH="$PWD/.venv/bin:$PATH"

# Each step's heading says how long the run has taken so far.
step() { printf '\n=== %s (%d s in) ===\n' "$*" "$SECONDS"; }

step "C++ tests"
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_WERROR=ON >/dev/null
cmake --build build/ci -j "$JOBS"
ctest --test-dir build/ci -j "$JOBS" --output-on-failure

step "Python tests"
python -m pip install -q --no-build-isolation -c scripts/constraints.txt . \
  -C cmake.define.KESTRO_TESTING=ON -C cmake.define.KESTRO_WERROR=ON -C build-dir=build/py-testing
python -m pytest -q tests/python

step "C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRO_SANITIZE=address,undefined -DKESTRO_WERROR=ON >/dev/null
cmake --build build/asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build/asan -j "$JOBS" --output-on-failure

for extra in .ci/tsan.sh .ci/fuzz.sh .ci/windows.sh; do
  if [[ -f "$extra" ]]; then
    step "$extra"
    bash "$extra"
  fi
done
step "all tests passed"
