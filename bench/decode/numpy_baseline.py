"""The decode transform as a Python user would write it with NumPy.

Builds the same synthetic streams as decode_bench.cpp and turns each into
planes with plain NumPy. Three ways:

- slabs (the fast formulation, the baseline the decoder is judged against):
  fed the same 131072-byte chunks as the decoder, gathering them into a slab
  of whole blocks (32 to 512 lines, the fastest size of a short sweep) and
  turning each full slab into the planes' columns with one byte-swapping,
  transposing, mirroring copy per plane (readings summed and CCD rows looked
  up first where the pass has them), into planes that already exist at their
  final size, as the decoder's do;
- chunked: fed the same chunks, decoding the whole blocks of each chunk as it
  arrives with reshape, astype, sum and transpose, and carrying the bytes
  that straddle two chunks (the earlier, slower formulation);
- whole: that formulation over the whole stream at once after it has all
  arrived (NumPy's most favourable use).

Prints, per case, the throughput of each in MB/s of raw stream (median of
RUNS runs, the same number the decoder's figure is the median of) and the
checksum of each one's planes, computed as decode_bench.cpp computes it.

    python numpy_baseline.py [cases] [runs]
"""

import sys
import time

import numpy as np

RUNS = 7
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


def decode(stream, blocks, channels, sample_bytes, readings, interleaving, lines_at_once, gap, tables):
    """The planes of `blocks` whole blocks at the start of `stream`, each of shape (pixels, lines)."""
    multi = interleaving & MULTILINE_SIMULTANEOUS and lines_at_once > 1
    L, G = (lines_at_once, gap) if multi else (1, 1)
    n = len(channels)
    nc = len([i for i in channels if i != 9])
    R = max(readings, 1)
    nslots = n + nc * (R - 1)
    dtype = ">u2" if sample_bytes == 2 else np.uint8
    raw = np.frombuffer(stream, dtype=dtype, count=blocks * G * nslots * PIXELS * L)
    raw = raw.reshape(blocks, G, nslots, PIXELS, L)

    def plane(slots):
        x = raw[:, :, slots, :, :].astype(np.uint32)  # blocks, G, readings, pixels, L
        if tables is not None:
            for r in range(min(L, len(tables))):
                x[..., r] = tables[r][x[..., r]]
        if len(slots) > 1:
            x = (x.sum(axis=2) + len(slots) // 2) // len(slots)
        else:
            x = x[:, :, 0]
        # column y = block × L × G + row × G + group; the first pixel in the last row
        x = x.transpose(2, 0, 3, 1).reshape(PIXELS, blocks * L * G)
        return x[::-1].astype(np.uint16)

    planes = [plane([d] + [d + n + nc * (j - 1) for j in range(1, R)]) for d in range(nc)]
    if nc < n:
        planes.append(plane([nc]))
    return planes


def decode_chunked(stream, block_bytes, blocks, lines, shape_args):
    """Fed in chunks: each chunk's whole blocks go into the planes' columns at once."""
    multi = shape_args[3] & MULTILINE_SIMULTANEOUS and shape_args[4] > 1
    block_lines = shape_args[4] * shape_args[5] if multi else 1
    planes = None
    carry = b""
    done = 0
    for off in range(0, len(stream), CHUNK):
        data = carry + stream[off:off + CHUNK]
        whole = min(len(data) // block_bytes, blocks - done)
        if whole:
            part = decode(data, whole, *shape_args)
            if planes is None:
                planes = [np.zeros((PIXELS, lines), dtype=np.uint16) for _ in part]
            y = done * block_lines
            for plane, p in zip(planes, part):
                plane[:, y:y + whole * block_lines] = p
            done += whole
        carry = data[whole * block_bytes:]
    return planes


class SlabDecoder:
    """The fast formulation: chunks gathered into slabs of whole blocks, each
    slab turned into the planes' columns with one strided copy per plane.

    Slab buffer, sums and planes are made once; `start` zeroes the planes for
    a new pass before the stream arrives, as reset_planes does for the
    decoder's (outside the timed part on both sides)."""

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
        self.planes = [np.zeros((PIXELS, lines), dtype=np.uint16) for _ in self.slots]
        # the planes' columns as (pixel, block, row, group), the first pixel in the last row
        self.grid = [p[::-1].reshape(PIXELS, self.blocks, self.L, self.G) for p in self.planes]

    def start(self):
        for p in self.planes:
            p.fill(0)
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


def median_seconds(fn, runs, prepare=None):
    """The median time of `runs` calls of fn, each after an untimed prepare()."""
    times = []
    for _ in range(runs):
        if prepare:
            prepare()
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return sorted(times)[len(times) // 2], result


def main():
    wanted = sys.argv[1] if len(sys.argv) > 1 else "abcd"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else RUNS
    tables = correction_tables()
    for key, channels, sb, readings, interleaving, lao, gap, lines, corrected in CASES:
        if key not in wanted:
            continue
        multi = interleaving & MULTILINE_SIMULTANEOUS and lao > 1
        L, G = (lao, gap) if multi else (1, 1)
        nc = len([i for i in channels if i != 9])
        block_bytes = G * (len(channels) + nc * (readings - 1)) * PIXELS * L * sb
        blocks = lines // (L * G)
        nbytes = blocks * block_bytes
        stream = make_stream(nbytes, sb)
        shape_args = (channels, sb, readings, interleaving, lao, gap, tables if corrected else None)

        # The slab size a user would settle on: the fastest of a short sweep.
        sweep = {}
        for slab in SLABS:
            decoder = SlabDecoder(*shape_args, lines, slab)
            sweep[slab] = median_seconds(lambda: decode_slabs(decoder, stream), SWEEP_RUNS, decoder.start)[0]
        slab = min(sweep, key=sweep.get)
        decoder = SlabDecoder(*shape_args, lines, slab)
        slabs_s, slabbed = median_seconds(lambda: decode_slabs(decoder, stream), runs, decoder.start)
        sweep_text = ",".join(f"{k}:{nbytes / 1e6 / v:.0f}" for k, v in sweep.items())

        chunked_s, chunked = median_seconds(lambda: decode_chunked(stream, block_bytes, blocks, lines, shape_args), runs)
        whole_s, whole = median_seconds(lambda: decode(stream, blocks, *shape_args), runs)
        print(f"case={key} numpy_slab_mbps={nbytes / 1e6 / slabs_s:.0f} slab_lines={slab} slab_sweep={sweep_text}"
              f" numpy_chunked_mbps={nbytes / 1e6 / chunked_s:.0f} numpy_whole_mbps={nbytes / 1e6 / whole_s:.0f}"
              f" checksum_slab={checksum(slabbed)} checksum_chunked={checksum(chunked)}"
              f" checksum_whole={checksum(whole)}", flush=True)


if __name__ == "__main__":
    main()
