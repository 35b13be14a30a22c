#!/usr/bin/env bash
# Pipeline benchmark, run by hand (never by CI): one pass of a 4000-dpi RGBI
# 16-bit 35 mm frame from an emulated unit over the emulated USB link at
# 40 MB/s with 0.25 ms turnaround per READ, in real time. Builds and runs
# bench/pipeline (the pass through scan_pass from C++), then builds the test
# module (with kestro._testing) into a Python 3.13 venv of the benchmark's
# own and runs the same pass from Python with a progress callable.
#
#   bench/pipeline/run.sh [model] [passes]   model: LS-50 (default) or LS-5000;
#                                            passes: each figure is the median of this
#                                            many passes after one warm-up (default 7;
#                                            at least 7 for a verdict); the C++ bench
#                                            runs that many of each of its three kinds,
#                                            taking turns (see pipeline_bench.cpp)
#
# Environment: KESTRO_BENCH_BUILD (build directory, default build/bench-pipeline),
# KESTRO_BENCH_PY_VENV (the venv with the test module, made on first use,
# default <build>/venv), PYTHON (a Python 3.13 that makes the venv; default
# the project's .venv), KESTRO_BENCH_JOBS (build jobs, default 4),
# KESTRO_BENCH_CHRT=1 (run both passes at a real-time priority with chrt, as
# root: on a machine busy with other work the waits then end on time instead
# of queueing behind it; the bench sleeps most of a pass, so it takes little
# from the rest).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
# The compilers and libraries the build needs (the project's set-up).
bash scripts/setup.sh
BUILD=${KESTRO_BENCH_BUILD:-$ROOT/build/bench-pipeline}
VENV=${KESTRO_BENCH_PY_VENV:-$BUILD/venv}
JOBS=${KESTRO_BENCH_JOBS:-4}
MODEL=${1:-LS-50}
PASSES=${2:-7}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_BENCH=ON \
  -DKESTRO_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target pipeline_bench -j "$JOBS" >/dev/null

# The module needs Python 3.13 (the project's venv has it); the other
# benchmarks' venv (bench/.venv) is not tied to one version, so this one has
# its own.
PYTHON=${PYTHON:-$ROOT/.venv/bin/python}
if [[ ! -x $VENV/bin/python ]] || ! "$VENV/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
  rm -rf "$VENV"
  "$PYTHON" -m venv "$VENV"
fi
"$VENV/bin/python" -c 'import scikit_build_core, numpy' 2>/dev/null ||
  "$VENV/bin/python" -m pip install -q "scikit-build-core>=0.10" "cmake>=3.24" ninja numpy
echo "pipeline benchmark: building the test module ..." >&2
CMAKE_BUILD_PARALLEL_LEVEL=$JOBS "$VENV/bin/python" -m pip install -q --no-build-isolation --force-reinstall \
  --no-deps "$ROOT" -C cmake.define.KESTRO_TESTING=ON -C build-dir="$BUILD/py-testing" \
  -C cmake.build-type=RelWithDebInfo >/dev/null

run=()
if [[ ${KESTRO_BENCH_CHRT:-0} == 1 ]]; then
  run=(chrt -f 10)
fi

status=0
echo "pipeline benchmark: the pass from C++ ..." >&2
"${run[@]}" "$BUILD/bench/pipeline/pipeline_bench" "$MODEL" "$PASSES" || status=1
echo
echo "pipeline benchmark: the pass from Python ..." >&2
"${run[@]}" "$VENV/bin/python" "$ROOT/bench/pipeline/python_pass.py" "$MODEL" "$PASSES" || status=1
echo
echo "The machine may be shared with other work: wall-time figures are noisy."
exit $status
