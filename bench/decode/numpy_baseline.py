"""The decode benchmark's driver, and the decode transform as a Python user
would write it with NumPy.

Starts decode_bench (the C++ decoder) and drives it over a pipe, so that the
two sides are timed in the same run, one after the other in every
repetition: each repetition times the decoder, memcpy and the NumPy baseline
back to back, and every figure is the median over the repetitions, so that
the machine's load (it may be shared) weighs on both sides alike. The load
average is printed with every case.

The baseline (the fast formulation): fed the same 131072-byte chunks as the
decoder, gathering them into a slab of whole blocks and turning each full slab
into the planes' columns with one byte-swapping, transposing, mirroring copy
per plane (readings summed and CCD rows looked up first where the pass has
them), into planes that already exist at their final size, as the decoder's
do. Two slab sizes: the fastest of a short sweep over 32 to 512 lines (up to
16 MiB of slab), and the largest within the 1 MiB the decoder is held to.

Both sides write into planes of the same kind of pages: small pages (as the
library makes them; NumPy told not to advise huge pages) and, for the
comparison, huge pages (asked for on both sides; NumPy advises them for
arrays from 4 MiB by default); and both into planes already written once
(warm) or new ones (cold: the page faults inside the timed part, as in a
real pass).

Prints one key=value line per case, for run.sh's summary.

    python numpy_baseline.py decode_bench [cases] [runs]
"""

import os
import subprocess
import sys
import time

import numpy as np

RUNS = 7
BUDGET = 1 << 20  # the decoder's staging budget, and the small slab's
SLABS = (32, 64, 128, 256, 512)  # lines per slab tried by the sweep
SWEEP_RUNS = 3
CHUNK = 131072
PIXELS = 3946
LINES = 5782
LINE_WITHOUT_DISTANCE = 0x02
MULTILINE_SIMULTANEOUS = 0x40

# key, channels, sample bytes, readings, interleaving, lines at once, gap, lines, corrected
CASES = [
    ("a", [1, 2, 3, 9], 2, 1, LINE_WITHOUT_DISTANCE, 1, 0, LINES, False),
    ("b", [1, 2, 3, 9], 2, 4, LINE_WITHOUT_DISTANCE, 1, 0, LINES, False),
    ("c", [1, 2, 3], 1, 1, LINE_WITHOUT_DISTANCE, 1, 0, LINES, False),
    ("d", [1, 2, 3, 9], 2, 1, MULTILINE_SIMULTANEOUS, 3, 8, LINES // 24 * 24, True),
]


def make_stream(nbytes, sample_bytes):
    """Sample k (16-bit, big-endian) or byte k is a multiplicative hash of k."""
    if sample_bytes == 1:
        k = np.arange(nbytes, dtype=np.uint32)
        return ((k * np.uint32(2654435761)) >> np.uint32(24)).astype(np.uint8).tobytes()
    k = np.arange(nbytes // 2, dtype=np.uint32)
    return ((k * np.uint32(2654435761)) >> np.uint32(18)).astype(">u2").tobytes()


def curve_lut(knots, values):
    """The row table of one curve: linear between rising knots, identity below them."""
    knots = np.asarray(knots, dtype=np.int64)
    values = np.asarray(values, dtype=np.int64)
    j = np.arange(65536, dtype=np.int64)
    s = np.clip(np.searchsorted(knots, j, side="right") - 1, 0, len(knots) - 2)
    x0, x1, y0, y1 = knots[s], knots[s + 1], values[s], values[s + 1]
    num = (y1 - y0) * (j - x0)
    den = np.where(x1 > x0, x1 - x0, 1)
    q = np.sign(num) * (np.abs(num) // den)  # truncating toward zero
    out = np.where((j < knots[0]) | (x1 <= x0), j, np.clip(y0 + q, 0, 65535))
    return out.astype(np.uint16)


def correction_tables():
    """Three CCD rows, three channels, nine points; every row onto row 1, channel 0."""
    rows, channels, points = 3, 3, 9
    curve = lambda r, c: [min(65535, 8192 * k + 40 * r * k + 13 * c) for k in range(points)]
    return np.stack([curve_lut(curve(r, 0), curve(1, 0)) for r in range(rows)])


class SlabDecoder:
    """The fast formulation: chunks gathered into slabs of whole blocks, each
    slab turned into the planes' columns with one strided copy per plane.

    Slab buffer, sums and planes are made once; `start` begins a new pass:
    warm, the planes are zeroed (written) before the stream arrives; cold,
    new zeroed planes are made whose pages are mapped as they are first
    written (outside the timed part on both sides)."""

    def __init__(self, channels, sample_bytes, readings, interleaving, lines_at_once, gap, tables, lines, slab_lines):
        multi = interleaving & MULTILINE_SIMULTANEOUS and lines_at_once > 1
        self.L, self.G = (lines_at_once, gap) if multi else (1, 1)
        n = len(channels)
        nc = len([i for i in channels if i != 9])
        R = max(readings, 1)
        self.nslots = n + nc * (R - 1)
        self.dtype = np.dtype(">u2" if sample_bytes == 2 else np.uint8)
        self.block_bytes = self.G * self.nslots * PIXELS * self.L * sample_bytes
        self.block_lines = self.L * self.G
        self.blocks = lines // self.block_lines
        self.slab_blocks = max(1, slab_lines // self.block_lines)
        self.buf = np.empty(self.slab_blocks * self.block_bytes, dtype=np.uint8)
        # slots of each plane: the colour planes' readings, then the infrared slot
        self.slots = [[d] + [d + n + nc * (j - 1) for j in range(1, R)] for d in range(nc)]
        if nc < n:
            self.slots.append([nc])
        self.tables = tables
        self.sums = np.empty((self.slab_blocks, self.G, PIXELS, self.L), dtype=np.uint32) if R > 1 else None
        # with row tables: the slab in native byte order, for np.take's indices
        shape = (self.slab_blocks, self.G, self.nslots, PIXELS, self.L)
        self.native = np.empty(shape, dtype=np.uint16) if tables is not None else None
        self.lines = lines
        self._new_planes()

    def staging_bytes(self):
        return sum(a.nbytes for a in (self.buf, self.sums, self.native) if a is not None)

    def _new_planes(self):
        self.planes = [np.zeros((PIXELS, self.lines), dtype=np.uint16) for _ in self.slots]
        # the planes' columns as (pixel, block, row, group), the first pixel in the last row
        self.grid = [p[::-1].reshape(PIXELS, self.blocks, self.L, self.G) for p in self.planes]

    def start(self, warm=True):
        if warm:
            for p in self.planes:
                p.fill(0)
        else:
            self.planes = self.grid = None  # the old planes go first, as the decoder's do
            self._new_planes()
        self.fill = 0
        self.done = 0

    def push(self, chunk):
        data = np.frombuffer(chunk, dtype=np.uint8)
        cap = len(self.buf)
        while len(data):
            take = min(len(data), cap - self.fill)
            self.buf[self.fill:self.fill + take] = data[:take]
            self.fill += take
            data = data[take:]
            if self.fill == cap:
                self._slab(self.slab_blocks)
                self.fill = 0

    def flush(self):
        self._slab(self.fill // self.block_bytes)
        self.fill = 0
        return self.planes

    def _slab(self, nb):
        nb = min(nb, self.blocks - self.done)
        if nb <= 0:
            return
        raw = self.buf[:nb * self.block_bytes].view(self.dtype).reshape(nb, self.G, self.nslots, PIXELS, self.L)
        if self.native is not None:
            # every reading of CCD row r through table r, before any sum
            np.copyto(self.native[:nb], raw)
            raw = self.native[:nb]
            for r in range(min(self.L, len(self.tables))):
                raw[..., r] = np.take(self.tables[r], raw[..., r])
        k = self.done
        for grid, slots in zip(self.grid, self.slots):
            if len(slots) > 1:
                acc = self.sums[:nb]
                np.add(raw[:, :, slots[0]], raw[:, :, slots[1]], out=acc, dtype=np.uint32)
                for s in slots[2:]:
                    np.add(acc, raw[:, :, s], out=acc)
                t = len(slots)
                acc += t // 2
                if t & (t - 1) == 0:
                    np.right_shift(acc, t.bit_length() - 1, out=acc)
                else:
                    np.floor_divide(acc, t, out=acc)
                src = acc
            else:
                src = raw[:, :, slots[0]]  # block, group, pixel, row
            # one copy per plane: byte swap, widening, transpose and mirror together
            grid[:, k:k + nb] = src.transpose(2, 0, 3, 1)  # pixel, block, row, group
        self.done += nb


def decode_slabs(decoder, stream):
    view = memoryview(stream)
    for off in range(0, len(stream), CHUNK):
        decoder.push(view[off:off + CHUNK])
    return decoder.flush()


def checksum(planes):
    total = 0
    for p in planes:
        weights = np.arange(p.size, dtype=np.uint64) % np.uint64(65521) + np.uint64(1)
        total += int((p.ravel().astype(np.uint64) * weights).sum(dtype=np.uint64))
    return total % (1 << 64)


def timed(fn, prepare=None):
    if prepare:
        prepare()
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def median(values):
    values = sorted(values)
    n = len(values)
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2


def set_numpy_huge_pages(on):
    """NumPy advises huge pages for arrays from 4 MiB unless told not to."""
    core = getattr(np, "_core", None) or np.core
    core.multiarray._set_madvise_hugepage(on)


class Cpp:
    """decode_bench, driven over its stdin and stdout."""

    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        if not answer:
            raise SystemExit(f"decode_bench ended at: {line}")
        head, _, title = answer.strip().partition(" title=")
        fields = dict(f.split("=", 1) for f in head.split())
        if title:
            fields["title"] = title
        return fields

    def seconds(self, line):
        return float(self.ask(line)["seconds"])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def load():
    return "{:.2f}/{:.2f}/{:.2f}".format(*os.getloadavg())


def main():
    cpp = Cpp(sys.argv[1])
    wanted = sys.argv[2] if len(sys.argv) > 2 else "abcd"
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else RUNS
    tables = correction_tables()
    for key, channels, sb, readings, interleaving, lao, gap, lines, corrected in CASES:
        if key not in wanted:
            continue
        load_before = load()
        info = cpp.ask(f"case {key}")
        multi = interleaving & MULTILINE_SIMULTANEOUS and lao > 1
        L, G = (lao, gap) if multi else (1, 1)
        nc = len([i for i in channels if i != 9])
        block_bytes = G * (len(channels) + nc * (readings - 1)) * PIXELS * L * sb
        blocks = lines // (L * G)
        nbytes = blocks * block_bytes
        stream = make_stream(nbytes, sb)
        shape_args = (channels, sb, readings, interleaving, lao, gap, tables if corrected else None)

        # The slab size a user would settle on: the fastest of a short sweep.
        set_numpy_huge_pages(True)
        sweep = {}
        for slab in SLABS:
            decoder = SlabDecoder(*shape_args, lines, slab)
            sweep[slab] = median([timed(lambda: decode_slabs(decoder, stream), decoder.start) for _ in range(SWEEP_RUNS)])
        best = min(sweep, key=sweep.get)
        # The largest slab of whole blocks whose buffers stay within the budget.
        small = L * G
        while SlabDecoder(*shape_args, lines, small + L * G).staging_bytes() <= BUDGET and small + L * G <= 512:
            small += L * G
        sweep_text = ",".join(f"{k}:{nbytes / 1e6 / v:.0f}" for k, v in sweep.items())

        set_numpy_huge_pages(False)
        numpy_best = SlabDecoder(*shape_args, lines, best)
        numpy_budget = SlabDecoder(*shape_args, lines, small)
        set_numpy_huge_pages(True)
        numpy_best_huge = SlabDecoder(*shape_args, lines, best)

        def numpy_run(decoder, warm, huge=False):
            set_numpy_huge_pages(huge)  # for the planes a cold start makes
            try:
                return timed(lambda: decode_slabs(decoder, stream), lambda: decoder.start(warm))
            finally:
                set_numpy_huge_pages(True)

        # Every repetition times each figure once, the two sides back to back.
        t = {k: [] for k in ("dec", "mem", "np_best", "np_budget", "dec_huge", "np_best_huge", "dec_cold",
                             "np_best_cold", "dec_huge_cold", "np_best_huge_cold")}
        for _ in range(runs):
            t["dec"].append(cpp.seconds("decode small warm"))
            t["mem"].append(cpp.seconds("memcpy"))
            t["np_best"].append(numpy_run(numpy_best, True))
            t["np_budget"].append(numpy_run(numpy_budget, True))
            t["dec_huge"].append(cpp.seconds("decode huge warm"))
            t["np_best_huge"].append(numpy_run(numpy_best_huge, True, huge=True))
            t["dec_cold"].append(cpp.seconds("decode small cold"))
            t["np_best_cold"].append(numpy_run(numpy_best, False))
            t["dec_huge_cold"].append(cpp.seconds("decode huge cold"))
            t["np_best_huge_cold"].append(numpy_run(numpy_best_huge, False, huge=True))
        checksum_cpp = cpp.ask("checksum")["checksum"]
        mbps = {k: nbytes / 1e6 / median(v) for k, v in t.items()}
        figures = " ".join(f"{k}_mbps={v:.0f}" for k, v in mbps.items())
        same = all(checksum(d.planes) == int(checksum_cpp) for d in (numpy_best, numpy_budget, numpy_best_huge))
        print(f"case={key} {figures} slab_lines={best} budget_slab_lines={small}"
              f" budget_slab_bytes={numpy_budget.staging_bytes()} best_slab_bytes={numpy_best.staging_bytes()}"
              f" slab_sweep={sweep_text} extra_bytes={info['extra_bytes']}"
              f" push_allocations={info['push_allocations']} same={int(same)} runs={runs}"
              f" load_before={load_before} load_after={load()} title={info['title']}", flush=True)
    cpp.close()


if __name__ == "__main__":
    main()
