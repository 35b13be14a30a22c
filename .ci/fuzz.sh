#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14, runs every named regression
# input, then fuzzes each target for a bounded time on a scratch copy of its
# seed corpus. Any crash, sanitizer report, leak or time-out fails the run.
#
#   KESTRO_FUZZ_BUILD    build directory (default: build-fuzz in the tree)
#   KESTRO_FUZZ_SECONDS  fuzzing time per target (default: 10)
#   KESTRO_FUZZ_JOBS     build parallelism (default: 4)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# clang-14 and its runtime, among the project's Debian packages.
bash "$root/scripts/setup.sh"
build=${KESTRO_FUZZ_BUILD:-$root/build-fuzz}
seconds=${KESTRO_FUZZ_SECONDS:-10}
jobs=${KESTRO_FUZZ_JOBS:-4}

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_FUZZ=ON -DKESTRO_BUILD_TESTS=OFF \
  -DKESTRO_USB=OFF -DKESTRO_TBB=OFF -DKESTRO_PYTHON=OFF -DKESTRO_WERROR=ON
cmake --build "$build" -j "$jobs" --target kestro_fuzzers

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

echo "== regression inputs"
ctest --test-dir "$build" --output-on-failure

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

failed=()
for exe in "$build"/fuzz/*; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  corpus="$scratch/$name"
  mkdir -p "$corpus"
  if [ -d "$root/tests/fuzz/$name/corpus" ]; then
    cp -R "$root/tests/fuzz/$name/corpus/." "$corpus/"
  fi
  echo "== fuzzing $name for ${seconds}s"
  # The fuzzer's progress lines go to a log; only a failure shows them.
  log="$artifacts/$name.log"
  if "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$name-" "$corpus" >"$log" 2>&1; then
    grep -E "^stat::number_of_executed_units" "$log" || true
  else
    tail -n 60 "$log" >&2
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing found problems in: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
echo "fuzzing found nothing"
