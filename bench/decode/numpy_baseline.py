"""The decode transform as a Python user would write it with NumPy.

Builds the same synthetic streams as decode_bench.cpp and turns each into
planes with plain NumPy: reshape, pick the slots, correct the CCD rows,
average the readings with rounding, transpose and mirror. Two ways:

- chunked: fed the same 131072-byte chunks as the decoder, decoding the whole
  blocks of each chunk into the planes' columns as it arrives and carrying
  the bytes that straddle two chunks (the like-for-like comparison);
- whole: the whole stream transformed at once after it has all arrived
  (NumPy's most favourable use).

Prints, per case, the throughput of each in MB/s of raw stream (median of
several runs) and the checksum of each one's planes, computed as
decode_bench.cpp computes it.
"""

import sys
import time

import numpy as np

RUNS = 5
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


def checksum(planes):
    total = 0
    for p in planes:
        weights = np.arange(p.size, dtype=np.uint64) % np.uint64(65521) + np.uint64(1)
        total += int((p.ravel().astype(np.uint64) * weights).sum(dtype=np.uint64))
    return total % (1 << 64)


def median_seconds(fn):
    times = []
    for _ in range(RUNS):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return sorted(times)[len(times) // 2], result


def main():
    wanted = sys.argv[1] if len(sys.argv) > 1 else "abcd"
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
        chunked_s, chunked = median_seconds(lambda: decode_chunked(stream, block_bytes, blocks, lines, shape_args))
        whole_s, whole = median_seconds(lambda: decode(stream, blocks, *shape_args))
        print(f"case={key} numpy_chunked_mbps={nbytes / 1e6 / chunked_s:.0f} numpy_whole_mbps={nbytes / 1e6 / whole_s:.0f}"
              f" checksum_chunked={checksum(chunked)} checksum_whole={checksum(whole)}", flush=True)


if __name__ == "__main__":
    main()
