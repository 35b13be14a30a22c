#!/usr/bin/env bash
# Decode benchmark, run by hand (never by CI): builds bench/decode with -O2,
# runs it and the NumPy baseline on the same synthetic streams in one go, and
# prints the figures and their ratios against the targets.
#
#   bench/decode/run.sh [cases]        cases: any of a b c d (default: all)
#
# Environment: KESTRO_BENCH_BUILD (build directory, default build-bench),
# KESTRO_BENCH_VENV (virtual environment with NumPy from PyPI, made on first
# use, default bench/.venv), PYTHON (interpreter that makes the venv).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KESTRO_BENCH_BUILD:-$root/build-bench}
venv=${KESTRO_BENCH_VENV:-$root/bench/.venv}
cases=${1:-abcd}

if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import numpy' 2>/dev/null; then
  "${PYTHON:-python3}" -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet numpy
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_BENCH=ON \
  -DKESTRO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target decode_bench -j4 >/dev/null

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "decode benchmark: C++ decoder and memcpy ..." >&2
"$build/bench/decode/decode_bench" "$cases" >"$out/cpp.txt"
echo "decode benchmark: NumPy baseline ..." >&2
"$venv/bin/python" "$root/bench/decode/numpy_baseline.py" "$cases" >"$out/numpy.txt"

"$venv/bin/python" - "$out/cpp.txt" "$out/numpy.txt" <<'EOF'
import sys

def read(path):
    rows = {}
    for line in open(path):
        head, _, title = line.strip().partition(" title=")
        fields = dict(f.split("=", 1) for f in head.split())
        fields["title"] = title
        rows[fields["case"]] = fields
    return rows

cpp, numpy = read(sys.argv[1]), read(sys.argv[2])
MIB = 1 << 20
failures = []

print(f"{'case':<5}{'decoder':>9}{'memcpy':>9}{'xmemcpy':>9}{'numpy/ch':>10}{'xnumpy':>8}"
      f"{'numpy/all':>11}{'xnumpy':>8}{'extra KiB':>11}  planes")
for key in sorted(cpp):
    c, n = cpp[key], numpy.get(key, {})
    dec, mem = float(c["decode_mbps"]), float(c["memcpy_mbps"])
    chunked, whole = float(n.get("numpy_chunked_mbps", "nan")), float(n.get("numpy_whole_mbps", "nan"))
    same = c["checksum"] == n.get("checksum_chunked") == n.get("checksum_whole")
    print(f"{key:<5}{dec:>9.0f}{mem:>9.0f}{dec / mem:>9.3f}{chunked:>10.0f}{dec / chunked:>8.1f}"
          f"{whole:>11.0f}{dec / whole:>8.1f}{int(c['extra_bytes']) / 1024:>11.0f}  "
          f"{'same as NumPy' if same else 'DIFFER FROM NUMPY'}   {c['title']}")
    if not same:
        failures.append(f"case {key}: the decoder's planes differ from NumPy's")
    if dec / mem < 0.05:
        failures.append(f"case {key}: {dec / mem:.3f} x memcpy is below 0.05")
    if int(c["extra_bytes"]) >= MIB:
        failures.append(f"case {key}: {c['extra_bytes']} bytes beside the planes is not below 1 MiB")
    if int(c["push_allocations"]) != 0:
        failures.append(f"case {key}: {c['push_allocations']} allocations while decoding")
    if key == "a":
        if dec / mem < 0.2:
            failures.append(f"case a: {dec / mem:.3f} x memcpy is below 0.2")
        if dec / chunked < 4:
            failures.append(f"case a: {dec / chunked:.1f} x chunk-fed NumPy is below 4")

print()
print("MB/s of raw stream, 131072-byte chunks, median of several runs, one core.")
print("xmemcpy: decoder / memcpy of the same bytes in the same chunks. numpy/ch: NumPy fed the same chunks;")
print("numpy/all: NumPy over the whole stream at once. extra: peak bytes the decoder allocates beside the planes.")
print("targets: (a) >= 0.2 x memcpy and >= 4 x NumPy fed the same chunks; every case >= 0.05 x memcpy;")
print("         extra memory < 1 MiB; no allocation while decoding; planes equal to NumPy's.")
for f in failures:
    print("MISSED:", f)
print("all targets met" if not failures else f"{len(failures)} target(s) missed")
sys.exit(1 if failures else 0)
EOF
