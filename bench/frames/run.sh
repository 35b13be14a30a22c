#!/usr/bin/env bash
# Frame discovery benchmark, run by hand (never by CI): builds bench/frames
# and runs run_frame_discovery over seeded synthetic strips on emulated units
# (on their virtual clocks), for the mechanisms that fit frames to a thumbnail
# (Thumbnail, Perforation) with negative and slide film, on grainy film read by
# a noisy sensor. Prints the worst strips of each, then the share of frames
# found, the share placed within 1 % of the pitch, false frames and the CPU
# time per strip; the pictures found by content and by the scene's contrast;
# the frames found on empty holders and on bare film (want none); the grids
# fitted more than 1.2 x off the true pitch; and the fit's own CPU time, with
# the pruned grid search and with every grid scored (and whether they agree).
#
#   bench/frames/run.sh [strips] [worst]   strips: seeds 1..strips per model (default 100);
#                                          worst: strips listed per row (default 8)
#
# Environment: KESTRO_BENCH_BUILD (build directory, default build/bench-frames),
# KESTRO_BENCH_JOBS (build jobs, default 4).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
# The compilers and libraries the build needs (the project's set-up).
bash scripts/setup.sh
BUILD=${KESTRO_BENCH_BUILD:-$ROOT/build/bench-frames}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_BENCH=ON \
  -DKESTRO_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target frames_bench -j "${KESTRO_BENCH_JOBS:-4}" >/dev/null
"$BUILD/bench/frames/frames_bench" "${1:-100}" "${2:-8}"
