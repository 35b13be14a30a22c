#!/usr/bin/env python3
"""Writes the module's fourteen ICC input profiles as a C++ source.

Each profile is a version-2 input profile (device class scnr, colour space
RGB) built from a neutral colorimetry: the sRGB primaries adapted to D50
with the Bradford transform, and a tone curve that depends on the film type.
The twelve colour-film profiles carry an A2B0 table with Lab as connection
space; the two mono profiles are matrix/TRC profiles over XYZ. A data tag at
the end pads each profile to the size it is handed out with.

These are generic stand-ins, not measurements of any scanner. Standard
library only: the build runs this with the interpreter it found.

    make_profiles.py OUTPUT.cpp
"""

import functools
import struct
import sys

# ---- what is made -------------------------------------------------------------------

# (C++ model family, description prefix, version, size of a colour profile,
#  whether the family has a mono profile)
FAMILIES = [
    ("LS4000", "LS4000LS40", "v4.0.0.2000", 223276, False),
    ("LS5000", "LS5000", "v4.0.0.3000", 223268, True),
    ("LS8000", "LS8000", "v4.0.0.2000", 223268, False),
    ("LS9000", "LS9000", "v4.0.0.3000", 223268, True),
]
MONO_VERSION = "v4.0.0.3001"
MONO_SIZE = 8636

# C++ FilmType: (letter of the description, words for the copyright text,
# exponent of the tone curve). Kodachrome is the contrastiest of the films,
# an inverted negative the flattest.
FILMS = {
    "Positive": ("P", "slide", 2.2),
    "Negative": ("N", "negative", 2.0),
    "Kodachrome": ("K", "Kodachrome", 2.4),
    "Mono": ("MN", "monochrome", 2.2),
}

GRID = 33          # A2B0 grid points per input channel
LUT_ENTRIES = 256  # entries of the A2B0 input and output tables
TRC_ENTRIES = 256  # entries of each rTRC, gTRC, bTRC curve

D50 = (0.9642, 1.0, 0.8249)
D65_XY = (0.3127, 0.3290)
SRGB_XY = [(0.64, 0.33), (0.30, 0.60), (0.15, 0.06)]

# ---- colorimetry --------------------------------------------------------------------


def mat_mul(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)] for i in range(3)]


def mat_vec(m, v):
    return [sum(m[i][k] * v[k] for k in range(3)) for i in range(3)]


def mat_inv(m):
    (a, b, c), (d, e, f), (g, h, i) = m
    det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g)
    return [
        [(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det],
        [(f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det],
        [(d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det],
    ]


def xy_to_xyz(x, y):
    return [x / y, 1.0, (1.0 - x - y) / y]


def rgb_to_xyz_d50():
    """The RGB to XYZ matrix of the sRGB primaries, adapted from D65 to D50
    (rows of a tuple, so that the tables made from it can be kept)."""
    primaries = [xy_to_xyz(x, y) for x, y in SRGB_XY]
    p = [[primaries[j][i] for j in range(3)] for i in range(3)]  # columns: R, G, B
    white = xy_to_xyz(*D65_XY)
    s = mat_vec(mat_inv(p), white)
    m_d65 = [[p[i][j] * s[j] for j in range(3)] for i in range(3)]
    bradford = [[0.8951, 0.2664, -0.1614], [-0.7502, 1.7135, 0.0367], [0.0389, -0.0685, 1.0296]]
    src = mat_vec(bradford, white)
    dst = mat_vec(bradford, list(D50))
    scale = [[dst[i] / src[i] if i == j else 0.0 for j in range(3)] for i in range(3)]
    adapt = mat_mul(mat_inv(bradford), mat_mul(scale, bradford))
    return tuple(tuple(row) for row in mat_mul(adapt, m_d65))


def tone(v, exponent):
    """Device value 0..1 to linear light 0..1."""
    return v ** exponent


def lab_of(xyz):
    def f(t):
        return t ** (1.0 / 3.0) if t > (6.0 / 29.0) ** 3 else t / (3.0 * (6.0 / 29.0) ** 2) + 4.0 / 29.0

    fx, fy, fz = (f(c / w) for c, w in zip(xyz, D50))
    return 116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)


def u16(x):
    return max(0, min(0xFFFF, int(round(x))))


def lab_v2_16(lab):
    """The 16-bit Lab encoding of version-2 lut16 tables: L* 100 is 0xFF00,
    a* and b* 0 are 0x8000, 1/256 a step."""
    L, a, b = lab
    return u16(L * 0xFF00 / 100.0), u16((a + 128.0) * 256.0), u16((b + 128.0) * 256.0)


# ---- tag encodings ------------------------------------------------------------------


def s15f16(x):
    return struct.pack(">i", int(round(x * 65536.0)))


def xyz_type(xyz):
    return b"XYZ " + bytes(4) + b"".join(s15f16(c) for c in xyz)


def desc_type(text):
    ascii_text = text.encode("ascii") + b"\0"
    return (b"desc" + bytes(4) + struct.pack(">I", len(ascii_text)) + ascii_text
            + struct.pack(">II", 0, 0)      # no Unicode description
            + struct.pack(">HB", 0, 0)      # no ScriptCode description
            + bytes(67))


def text_type(text):
    return b"text" + bytes(4) + text.encode("ascii") + b"\0"


def curve_type(exponent):
    n = TRC_ENTRIES
    values = [u16(tone(i / (n - 1), exponent) * 0xFFFF) for i in range(n)]
    return b"curv" + bytes(4) + struct.pack(">I", n) + struct.pack(f">{n}H", *values)


def data_type(size):
    """A binary data tag of exactly `size` bytes, all zero after its header."""
    assert size >= 12
    return b"data" + bytes(4) + struct.pack(">I", 1) + bytes(size - 12)


@functools.cache
def a2b0_lut16(matrix, exponent):
    """Device RGB to Lab: identity input and output tables, and a grid that
    holds the Lab of each grid point's device value."""
    identity = [u16(i * 0xFFFF / (LUT_ENTRIES - 1)) for i in range(LUT_ENTRIES)]
    table = struct.pack(f">{LUT_ENTRIES}H", *identity)
    lin = [tone(i / (GRID - 1), exponent) for i in range(GRID)]
    grid = []
    for r in lin:  # the first input varies slowest
        for g in lin:
            for b in lin:
                grid.extend(lab_v2_16(lab_of(mat_vec(matrix, [r, g, b]))))
    one = s15f16(1.0)
    zero = s15f16(0.0)
    e = [one, zero, zero, zero, one, zero, zero, zero, one]
    return (b"mft2" + bytes(4) + struct.pack(">BBBB", 3, 3, GRID, 0) + b"".join(e)
            + struct.pack(">HH", LUT_ENTRIES, LUT_ENTRIES)
            + table * 3 + struct.pack(f">{len(grid)}H", *grid) + table * 3)


# ---- the profile --------------------------------------------------------------------


def pad4(n):
    return (n + 3) & ~3


def profile(description, kind, exponent, size, colour, matrix):
    columns = [[matrix[i][j] for i in range(3)] for j in range(3)]
    trc = curve_type(exponent)
    tags = [
        (b"desc", desc_type(description)),
        (b"cprt", text_type(f"Generic stand-in made by kestro (sRGB primaries adapted to D50, {kind} film "
                            "tone curve), not the scanner maker's measurement")),
        (b"wtpt", xyz_type(D50)),
        (b"rXYZ", xyz_type(columns[0])),
        (b"gXYZ", xyz_type(columns[1])),
        (b"bXYZ", xyz_type(columns[2])),
        (b"rTRC", trc),
        (b"gTRC", trc),
        (b"bTRC", trc),
    ]
    if colour:
        tags.append((b"A2B0", a2b0_lut16(matrix, exponent)))
    # The padding tag comes last and ends the profile.
    count = len(tags) + 1
    offset = 128 + 4 + 12 * count
    for _, data in tags:
        offset = pad4(offset + len(data))
    if size - offset < 12:
        raise SystemExit(f"{description}: {size} bytes leave no room for the padding tag")
    tags.append((b"kpad", data_type(size - offset)))

    table = struct.pack(">I", count)
    body = b""
    offset = 128 + 4 + 12 * count
    for signature, data in tags:
        table += signature + struct.pack(">II", offset, len(data))
        chunk = data + bytes(pad4(len(data)) - len(data))
        body += chunk
        offset += len(chunk)

    header = b"".join([
        struct.pack(">I", size),
        bytes(4),                                   # preferred CMM: none
        struct.pack(">I", 0x02100000),              # version 2.1.0
        b"scnr", b"RGB ", b"Lab " if colour else b"XYZ ",
        struct.pack(">6H", 2026, 1, 1, 0, 0, 0),    # fixed, so that builds agree
        b"acsp",
        bytes(4),                                   # primary platform: none
        struct.pack(">I", 0),                       # flags: not embedded, independent
        bytes(4), bytes(4),                         # device manufacturer and model
        struct.pack(">Q", 1),                       # attributes: transparency
        struct.pack(">I", 0),                       # rendering intent: perceptual
        b"".join(s15f16(c) for c in D50),           # PCS illuminant
        bytes(4),                                   # creator
        bytes(16),                                  # profile ID (none in version 2)
        bytes(28),
    ])
    assert len(header) == 128
    data = header + table + body
    assert len(data) == size, (description, len(data), size)
    return data


def profiles():
    """(model family, film type, description, bytes) of every profile."""
    matrix = rgb_to_xyz_d50()
    out = []
    for family, prefix, version, size, has_mono in FAMILIES:
        for film in ("Positive", "Negative", "Kodachrome"):
            letter, kind, exponent = FILMS[film]
            description = f"{prefix}_{letter} {version}"
            out.append((family, film, description, profile(description, kind, exponent, size, True, matrix)))
        if has_mono:
            letter, kind, exponent = FILMS["Mono"]
            description = f"{prefix}_{letter} {MONO_VERSION}"
            out.append((family, "Mono", description, profile(description, kind, exponent, MONO_SIZE, False, matrix)))
    return out


# ---- the C++ source -----------------------------------------------------------------


def literal_lines(data, width=96):
    """The bytes as adjacent string literals: printable characters as they
    are, every other byte as a three-digit octal escape (which never runs on
    into the next character)."""
    line = []
    length = 0
    for byte in data:
        if 0x20 <= byte < 0x7F and byte not in (0x22, 0x5C, 0x3F):
            piece = chr(byte)
        else:
            piece = f"\\{byte:03o}"
        line.append(piece)
        length += len(piece)
        if length >= width:
            yield '"' + "".join(line) + '"'
            line, length = [], 0
    if line:
        yield '"' + "".join(line) + '"'


def array_lines(data, per_line=24):
    """The bytes as the initialiser of a char array (signed values, so that
    they fit a char either way): for compilers that cap the length of a
    string literal."""
    values = [b - 256 if b > 127 else b for b in data]
    for i in range(0, len(values), per_line):
        yield ", ".join(str(v) for v in values[i:i + per_line]) + ","


def cpp_source(items, arrays=False):
    out = [
        "// Generated by tools/icc/make_profiles.py: the module's ICC profiles. Do not edit.",
        '#include "python/profiles.h"',
        "",
        "namespace kestro::py {",
        "",
        "namespace {",
        "",
    ]
    for index, (_, _, description, data) in enumerate(items):
        out.append(f"// {description}, {len(data)} bytes")
        if arrays:
            out.append(f"constexpr char kProfile{index}[] = {{")
            out.extend("    " + line for line in array_lines(data))
            out.append("};")
        else:
            out.append(f"constexpr char kProfile{index}[] =")
            out.extend("    " + line for line in literal_lines(data))
            out[-1] += ";"
        out.append("")
    out.append("}  // namespace")
    out.append("")
    out.append(f"const std::array<IccProfile, {len(items)}> ICC_PROFILES = {{{{")
    for index, (family, film, description, _) in enumerate(items):
        out.append(f'    {{ScannerModel::{family}, FilmType::{film}, "{description}", '
                   f"{{kProfile{index}, sizeof kProfile{index}{'' if arrays else ' - 1'}}}}},")
    out.append("}};")
    out.append("")
    out.append("}  // namespace kestro::py")
    return "\n".join(out) + "\n"


def main(argv):
    arrays = "--arrays" in argv[1:]
    args = [a for a in argv[1:] if a != "--arrays"]
    if len(args) != 1:
        sys.stderr.write("usage: make_profiles.py [--arrays] OUTPUT.cpp\n")
        return 2
    text = cpp_source(profiles(), arrays)
    with open(args[0], "w", encoding="ascii", newline="\n") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
