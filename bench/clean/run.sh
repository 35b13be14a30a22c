#!/usr/bin/env bash
# Builds and runs the cleaning benchmark against its OpenCV baseline on the
# same synthetic frames. Run by hand:  bash bench/clean/run.sh [runs]
# clean_bench times both sides in one run, in turn, with the baseline
# (inpaint_baseline.py --serve) kept alive beside it; every timed figure is
# the median of `runs` repetitions (default 7) with the load average beside
# it. inpaint_baseline.py then judges the errors of both sides.
# The baseline's packages (numpy, opencv-python-headless) live in the
# benchmarks' own venv, bench/.venv, and are never a dependency of the module.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
# The compilers and libraries the build needs (the project's set-up).
bash scripts/setup.sh
BUILD=${KESTRO_BENCH_BUILD:-$ROOT/build/bench-clean}
PYTHON=${PYTHON:-python3}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_BENCH=ON \
  -DKESTRO_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target clean_bench -j "${KESTRO_BENCH_JOBS:-4}"

VENV=$ROOT/bench/.venv
if [[ ! -x $VENV/bin/python ]]; then
  "$PYTHON" -m venv "$VENV"
fi
"$VENV/bin/python" -c 'import cv2, numpy' 2>/dev/null ||
  "$VENV/bin/python" -m pip install -q numpy opencv-python-headless

OUT=$(mktemp -d "${TMPDIR:-/tmp}/kestro-clean-bench.XXXXXX")
trap 'rm -rf "$OUT"' EXIT
"$BUILD/bench/clean/clean_bench" "$OUT" "${1:-7}" "$VENV/bin/python" "$ROOT/bench/clean/inpaint_baseline.py"
"$VENV/bin/python" "$ROOT/bench/clean/inpaint_baseline.py" "$OUT"
