#!/usr/bin/env bash
# The cleaning tests under ThreadSanitizer: the data-parallel passes, the
# folds and the once-only log table must be free of data races. The session
# tests run too (the filters Session* and AutoExposeHost.* below; the metering
# passes read on the pipeline's thread): sessions on several threads, each
# on its own emulated unit, SessionSlot, one session's lock hammered from
# several threads, and the image passes (SessionPipeline, SessionPass,
# SessionPassModels), whose reader thread issues the READs while the calling
# thread decodes. So do the tests of listing and opening on several threads
# at once (ListingWhileOpening, LocationHolds), which meet in the locations
# the process holds, and the faults around a scan (ScanFaults), where an
# interrupt reaches a pass's reader thread while it reads or stops the scan.
#
# The distribution's oneTBB runtime is not built with ThreadSanitizer, so the
# ordering it gives its worker threads would be invisible to the sanitizer.
# This script therefore builds the same oneTBB release from the
# distribution's source package with -fsanitize=thread (about ten seconds,
# kept in the build directory) and links the tests against it. No report is
# suppressed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
ROOT=$PWD
BUILD=${KESTRO_TSAN_BUILD:-$ROOT/build-tsan}
JOBS=${KESTRO_TSAN_JOBS:-$(nproc)}
TBB=$BUILD/tbb-tsan

if [[ ! -f $TBB/lib/cmake/TBB/TBBConfig.cmake ]]; then
  SRC=$BUILD/tbb-src
  rm -rf "$SRC"
  mkdir -p "$SRC/lists/partial" "$SRC/parts"
  # The source index of the distribution's own archive, in a private apt
  # state directory: the system's apt configuration is left as it is.
  sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$SRC/parts/debian-src.sources"
  : >"$SRC/empty.list"
  APT=(-o "Dir::Etc::SourceList=$SRC/empty.list" -o "Dir::Etc::SourceParts=$SRC/parts"
       -o "Dir::State::Lists=$SRC/lists")
  apt-get -qq "${APT[@]}" update
  VERSION=$(dpkg-query -W -f='${source:Version}' libtbb-dev)
  (cd "$SRC" && apt-get -qq "${APT[@]}" source --download-only "onetbb=$VERSION" 2>/dev/null)
  tar -xf "$SRC"/onetbb_*.orig.tar.* -C "$SRC"
  cmake -S "$SRC"/oneTBB-* -B "$SRC/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_POLICY_VERSION_MINIMUM=3.5 -DTBB_TEST=OFF -DTBB_EXAMPLES=OFF -DTBBMALLOC_BUILD=OFF \
    -DTBB_STRICT=OFF -DTBB_SANITIZE=thread -DCMAKE_INSTALL_PREFIX="$TBB" >/dev/null
  cmake --build "$SRC/build" -j "$JOBS" >/dev/null
  cmake --install "$SRC/build" >/dev/null
  rm -rf "$SRC"
fi

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_SANITIZE=thread \
  -DKESTRO_WERROR=ON -DTBB_DIR="$TBB/lib/cmake/TBB" >/dev/null
cmake --build "$BUILD" --target kestro_clean_tests kestro_tests -j "$JOBS"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" "$BUILD/kestro_clean_tests"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" "$BUILD/kestro_tests" --gtest_filter='Session*:AutoExposeHost.*:ListingWhileOpening.*:LocationHolds.*:ScanFaults.*'
