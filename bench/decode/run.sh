#!/usr/bin/env bash
# Decode benchmark, run by hand (never by CI): builds bench/decode with -O2,
# runs it and the NumPy baselines on the same synthetic streams in one go, and
# prints the figures and their ratios against the targets.
#
#   bench/decode/run.sh [cases] [runs]   cases: any of a b c d (default: all);
#                                        runs: each figure is the median of this many (default 7)
#
# Environment: KESTRO_BENCH_BUILD (build directory, default build/bench-decode),
# KESTRO_BENCH_VENV (virtual environment with NumPy from PyPI, made on first
# use, default bench/.venv), PYTHON (interpreter that makes the venv).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KESTRO_BENCH_BUILD:-$root/build/bench-decode}
venv=${KESTRO_BENCH_VENV:-$root/bench/.venv}
cases=${1:-abcd}
runs=${2:-7}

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
"$build/bench/decode/decode_bench" "$cases" "$runs" >"$out/cpp.txt"
echo "decode benchmark: NumPy baselines ..." >&2
"$venv/bin/python" "$root/bench/decode/numpy_baseline.py" "$cases" "$runs" >"$out/numpy.txt"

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

print(f"{'case':<5}{'decoder':>9}{'memcpy':>9}{'xmemcpy':>9}{'numpy/slab':>12}{'lines':>6}{'xslab':>7}"
      f"{'numpy/ch':>10}{'xch':>6}{'numpy/all':>11}{'xall':>6}{'extra KiB':>11}  planes")
for key in sorted(cpp):
    c, n = cpp[key], numpy.get(key, {})
    dec, mem = float(c["decode_mbps"]), float(c["memcpy_mbps"])
    slab = float(n.get("numpy_slab_mbps", "nan"))
    chunked, whole = float(n.get("numpy_chunked_mbps", "nan")), float(n.get("numpy_whole_mbps", "nan"))
    same = c["checksum"] == n.get("checksum_slab") == n.get("checksum_chunked") == n.get("checksum_whole")
    print(f"{key:<5}{dec:>9.0f}{mem:>9.0f}{dec / mem:>9.3f}{slab:>12.0f}{n.get('slab_lines', '?'):>6}{dec / slab:>7.2f}"
          f"{chunked:>10.0f}{dec / chunked:>6.1f}{whole:>11.0f}{dec / whole:>6.1f}{int(c['extra_bytes']) / 1024:>11.0f}  "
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
        if not dec / slab >= 4:
            failures.append(f"case a: {dec / slab:.2f} x NumPy in slabs (the fast formulation) is below 4")

print()
print("MB/s of raw stream, 131072-byte chunks, one core; every figure the median of the same number of runs.")
print("xmemcpy: decoder / memcpy of the same bytes in the same chunks.")
print("numpy/slab: NumPy fed the same chunks, gathered into slabs of `lines` lines (the fastest size of a sweep")
print("  over 32..512), each slab put into the planes with one byte-swapping, transposing copy per plane: the")
print("  baseline the decoder is judged against. xslab: decoder / that. The sweep (lines: MB/s, 3 runs each):")
for key in sorted(numpy):
    print(f"    {key}: {numpy[key].get('slab_sweep', '?').replace(',', '  ')}")
print("numpy/ch: the earlier per-chunk NumPy formulation (reshape, astype, transpose each chunk's blocks);")
print("numpy/all: that formulation over the whole stream at once; xch, xall: decoder / those.")
print("extra: peak bytes the decoder allocates beside the planes.")
print("targets: (a) >= 0.2 x memcpy and >= 4 x NumPy in slabs; every case >= 0.05 x memcpy;")
print("         extra memory < 1 MiB; no allocation while decoding; planes equal to NumPy's.")
print("The machine may be shared with other work: the figures are noisy.")
for f in failures:
    print("MISSED:", f)
print("all targets met" if not failures else f"{len(failures)} target(s) missed")
sys.exit(1 if failures else 0)
EOF
