#!/usr/bin/env bash
# Decode benchmark, run by hand (never by CI): builds bench/decode with -O2 and
# times it against memcpy and the NumPy baseline on the same synthetic streams,
# alternating the sides within each run (numpy_baseline.py drives decode_bench),
# and prints the figures, their ratios, the load average and each target.
#
#   bench/decode/run.sh [cases] [runs]   cases: any of a b c d (default: all);
#                                        runs: each figure is the median of this many (default 7, at least 7 for a verdict)
#
# Environment: KESTRO_BENCH_BUILD (build directory, default build/bench-decode),
# KESTRO_BENCH_VENV (virtual environment with NumPy from PyPI, made on first
# use, default bench/.venv), PYTHON (interpreter that makes the venv).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
# The compilers and libraries the build needs (the project's set-up).
bash "$root/scripts/setup.sh"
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
echo "decode benchmark: the C++ decoder, memcpy and the NumPy baseline, alternating ..." >&2
"$venv/bin/python" "$root/bench/decode/numpy_baseline.py" "$build/bench/decode/decode_bench" "$cases" "$runs" \
  >"$out/figures.txt"

"$venv/bin/python" - "$out/figures.txt" <<'EOF'
import sys

rows = {}
for line in open(sys.argv[1]):
    head, _, title = line.strip().partition(" title=")
    fields = dict(f.split("=", 1) for f in head.split())
    fields["title"] = title
    rows[fields["case"]] = fields

MIB = 1 << 20
verdicts = []


def target(text, ok):
    verdicts.append(f"{'met    ' if ok else 'NOT MET'}  {text}")


def f(row, key):
    return float(row[key + "_mbps"])


print(f"{'case':<5}{'decoder':>8}{'memcpy':>8}{'xmem':>7}{'np/best':>9}{'x':>6}{'np/1MiB':>9}{'x':>6}"
      f"{'|2M: dec':>10}{'np/best':>9}{'x':>6}{'|cold: dec':>12}{'np/best':>9}{'x':>6}{'2M dec':>8}{'np':>6}"
      f"{'extra KiB':>11}  load (1/5/15 min, before/after)")
for key in sorted(rows):
    r = rows[key]
    dec, mem = f(r, "dec"), f(r, "mem")
    print(f"{key:<5}{dec:>8.0f}{mem:>8.0f}{dec / mem:>7.3f}{f(r, 'np_best'):>9.0f}{dec / f(r, 'np_best'):>6.2f}"
          f"{f(r, 'np_budget'):>9.0f}{dec / f(r, 'np_budget'):>6.2f}"
          f"{f(r, 'dec_huge'):>10.0f}{f(r, 'np_best_huge'):>9.0f}{f(r, 'dec_huge') / f(r, 'np_best_huge'):>6.2f}"
          f"{f(r, 'dec_cold'):>12.0f}{f(r, 'np_best_cold'):>9.0f}{f(r, 'dec_cold') / f(r, 'np_best_cold'):>6.2f}"
          f"{f(r, 'dec_huge_cold'):>8.0f}{f(r, 'np_best_huge_cold'):>6.0f}"
          f"{int(r['extra_bytes']) / 1024:>11.0f}  {r['load_before']} / {r['load_after']}   {r['title']}")
    target(f"case {key}: planes equal to NumPy's", r["same"] == "1")
    target(f"case {key}: decoder >= 0.05 x memcpy ({dec / mem:.3f})", dec / mem >= 0.05)
    target(f"case {key}: extra memory < 1 MiB ({r['extra_bytes']} bytes)", int(r["extra_bytes"]) < MIB)
    target(f"case {key}: no allocation while decoding ({r['push_allocations']})", int(r["push_allocations"]) == 0)
    if key == "a":
        target(f"case a: decoder >= 0.35 x memcpy ({dec / mem:.3f}; on huge pages {f(r, 'dec_huge') / mem:.3f})",
               dec / mem >= 0.35)
        target(f"case a: decoder >= 4 x NumPy in slabs, its fastest slab ({dec / f(r, 'np_best'):.2f})",
               dec / f(r, "np_best") >= 4)
        target(f"case a: decoder >= 4 x NumPy in slabs within the same 1 MiB ({dec / f(r, 'np_budget'):.2f})",
               dec / f(r, "np_budget") >= 4)

runs = next(iter(rows.values()))["runs"] if rows else "?"
print()
print(f"MB/s of raw stream, 131072-byte chunks, one core. Every figure is the median of {runs} runs; each run")
print("times every column once, one after the other, so that the load weighs on both sides alike.")
print("decoder, np/best, np/1MiB: planes on small pages (the library's; NumPy told not to advise huge pages),")
print("  already written once (warm), so the figures are the transform's own; xmem: decoder / memcpy of the same")
print("  bytes in the same chunks into a mapped buffer; x: decoder / NumPy.")
print("np/best: NumPy fed the same chunks, gathered into slabs of the fastest size of a sweep over 32..512 lines")
print("  (up to 16 MiB), each slab put into the planes with one byte-swapping, transposing copy per plane;")
print("  np/1MiB: the same with the largest slab whose buffers stay within the 1 MiB the decoder is held to.")
print("|2M: both sides with planes on huge pages (asked for with MADV_HUGEPAGE).")
print("|cold: both sides into new planes, the page faults inside the timed part, as in a pass; then on huge pages.")
print("extra: peak bytes the decoder allocates beside the planes.")
print("Slab sizes and the sweep (lines: MB/s, 3 runs each):")
for key in sorted(rows):
    r = rows[key]
    print(f"    {key}: best {r['slab_lines']} lines, {int(r['best_slab_bytes']) / MIB:.1f} MiB; within 1 MiB "
          f"{r['budget_slab_lines']} lines, {int(r['budget_slab_bytes']) / MIB:.2f} MiB; "
          f"sweep {r['slab_sweep'].replace(',', '  ')}")
print()
print("targets:")
for v in verdicts:
    print("  " + v)
missed = sum(v.startswith("NOT MET") for v in verdicts)
print("all targets met" if not missed else f"{missed} target(s) not met")
sys.exit(1 if missed else 0)
EOF
