import io
import struct

import numpy as np
import pytest
from PIL import Image, ImageCms

import kestro

# Every profile the module carries: the unit family's product text, the film,
# the text of the desc tag and the size in bytes.
PROFILES = [
    ("LS-4000", "positive", "LS4000LS40_P v4.0.0.2000", 223276),
    ("LS-4000", "negative", "LS4000LS40_N v4.0.0.2000", 223276),
    ("LS-4000", "kodachrome", "LS4000LS40_K v4.0.0.2000", 223276),
    ("LS-5000", "positive", "LS5000_P v4.0.0.3000", 223268),
    ("LS-5000", "negative", "LS5000_N v4.0.0.3000", 223268),
    ("LS-5000", "kodachrome", "LS5000_K v4.0.0.3000", 223268),
    ("LS-5000", "mono", "LS5000_MN v4.0.0.3001", 8636),
    ("LS-8000", "positive", "LS8000_P v4.0.0.2000", 223268),
    ("LS-8000", "negative", "LS8000_N v4.0.0.2000", 223268),
    ("LS-8000", "kodachrome", "LS8000_K v4.0.0.2000", 223268),
    ("LS-9000", "positive", "LS9000_P v4.0.0.3000", 223268),
    ("LS-9000", "negative", "LS9000_N v4.0.0.3000", 223268),
    ("LS-9000", "kodachrome", "LS9000_K v4.0.0.3000", 223268),
    ("LS-9000", "mono", "LS9000_MN v4.0.0.3001", 8636),
]
PROFILE_IDS = [p[2] for p in PROFILES]

D50 = (0.9642, 1.0, 0.8249)


# ---- a small reader of ICC version-2 profiles ------------------------------------------


def s15f16(data, at):
    return struct.unpack_from(">i", data, at)[0] / 65536.0


class Icc:
    def __init__(self, data):
        self.data = data
        (count,) = struct.unpack_from(">I", data, 128)
        self.tags = {}
        for i in range(count):
            sig, offset, size = struct.unpack_from(">4sII", data, 132 + 12 * i)
            self.tags[sig.decode("ascii")] = (offset, size)

    def tag(self, sig):
        offset, size = self.tags[sig]
        return self.data[offset:offset + size]

    def type_of(self, sig):
        return self.tag(sig)[:4]

    def xyz(self, sig):
        t = self.tag(sig)
        assert t[:4] == b"XYZ " and len(t) == 20
        return [s15f16(t, 8 + 4 * i) for i in range(3)]

    def description(self):
        t = self.tag("desc")
        assert t[:4] == b"desc"
        (n,) = struct.unpack_from(">I", t, 8)
        text = t[12:12 + n]
        assert text[-1:] == b"\0"
        return text[:-1].decode("ascii")

    def curve(self, sig):
        """The tone curve as a function of a device value 0..1."""
        t = self.tag(sig)
        assert t[:4] == b"curv"
        (n,) = struct.unpack_from(">I", t, 8)
        if n == 1:
            gamma = struct.unpack_from(">H", t, 12)[0] / 256.0
            return lambda v: v ** gamma
        values = np.array(struct.unpack_from(f">{n}H", t, 12)) / 65535.0
        return lambda v: float(np.interp(v, np.linspace(0.0, 1.0, n), values))


def lab_of(xyz):
    def f(t):
        return t ** (1 / 3) if t > (6 / 29) ** 3 else t / (3 * (6 / 29) ** 2) + 4 / 29

    fx, fy, fz = (f(c / w) for c, w in zip(xyz, D50))
    return 116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)


@pytest.fixture(scope="module")
def profiles():
    from kestro import _testing

    return {(p[0], p[1]): _testing.profile_for_product(p[0], p[1]) for p in PROFILES}


# ---- what the module hands out -------------------------------------------------------

# Per model: the desc text of the profile for positive, negative, kodachrome
# and mono film (None where the unit has none).
EVERY_MODEL = [
    ("LS-40", "usb", "LS4000LS40", "v4.0.0.2000", None),
    ("LS-4000", "scsi", "LS4000LS40", "v4.0.0.2000", None),
    ("LS-50", "usb", "LS5000", "v4.0.0.3000", "LS5000_MN v4.0.0.3001"),
    ("LS-5000", "usb", "LS5000", "v4.0.0.3000", "LS5000_MN v4.0.0.3001"),
    ("LS-8000", "scsi", "LS8000", "v4.0.0.2000", None),
    ("LS-9000", "scsi", "LS9000", "v4.0.0.3000", "LS9000_MN v4.0.0.3001"),
]

# Every text the film argument takes, with the profile letter it picks.
FILM_TEXTS = [
    ("positive", "P"), ("slide", "P"), ("Slide", "P"), ("SLIDE", "P"),
    ("negative", "N"), ("Negative", "N"),
    ("kodachrome", "K"), ("KODACHROME", "K"),
    ("mono", "MN"), ("Monochrome", "MN"), ("MonochromeNegative", "MN"),
]


@pytest.mark.parametrize("model, link, prefix, version, mono", EVERY_MODEL, ids=[m[0] for m in EVERY_MODEL])
def test_each_unit_gets_its_familys_profiles_and_nothing_is_sent(testing, model, link, prefix, version, mono):
    location = testing.attach(model, link)
    with kestro.Session(location) as s:
        testing.clear_received(location)
        for text, letter in FILM_TEXTS:
            profile = s.nikon_profile(text) if letter == "P" else s.nikon_profile(film=text)
            if letter == "MN":
                if mono is None:
                    assert profile is None, text
                    continue
                expected = mono
            else:
                expected = f"{prefix}_{letter} {version}"
            assert type(profile) is bytes, text
            assert Icc(profile).description() == expected, text
        assert testing.received(location) == []


def test_the_small_models_share_the_large_ones_profiles(testing):
    got = {}
    for model, link in [("LS-40", "usb"), ("LS-4000", "scsi"), ("LS-50", "usb"), ("LS-5000", "usb")]:
        with kestro.Session(testing.attach(model, link, ports=(len(got) + 1,))) as s:
            got[model] = {film: s.nikon_profile(film) for film in ("positive", "negative", "kodachrome", "mono")}
    assert got["LS-40"] == got["LS-4000"]
    assert len(got["LS-40"]["kodachrome"]) == 223276
    assert got["LS-50"] == got["LS-5000"]
    assert len(got["LS-50"]["mono"]) == 8636
    # Each answer is a bytes object of its own, not a view of the module's data.
    with kestro.Session(testing.attach("LS-50", ports=(9,))) as s:
        assert s.nikon_profile("mono") is not s.nikon_profile("mono")


@pytest.mark.parametrize("product", ["", "LS-5", "ls-5000", "LS 5000", "Coolscan", "LS-4"])
def test_a_unit_of_no_known_model_has_no_profile(testing, product):
    for film in ("positive", "slide", "negative", "kodachrome", "mono"):
        assert testing.profile_for_product(product, film) is None
    # The same hook finds a known model anywhere in the text.
    assert Icc(testing.profile_for_product("LS-5000 ED", "mono")).description() == "LS5000_MN v4.0.0.3001"


def test_a_closed_session_checks_the_film_first(testing):
    location = testing.attach("LS-50")
    s = kestro.Session(location)
    s.close()
    sent = testing.received(location)
    with pytest.raises(RuntimeError) as info:
        s.nikon_profile("film")
    assert type(info.value) is RuntimeError
    assert str(info.value) == "unknown film type film"
    with pytest.raises(kestro.ScannerError) as info:
        s.nikon_profile("positive")
    assert type(info.value) is kestro.ScannerError
    assert str(info.value) == "session is closed"
    assert testing.received(location) == sent


@pytest.mark.parametrize(
    "film, error, message",
    [
        ("b&w", RuntimeError, "unknown film type b&w"),
        ("Colour", RuntimeError, "unknown film type colour"),
        ("B&W", RuntimeError, "unknown film type b&w"),
        ("", RuntimeError, "unknown film type "),
        (" slide", RuntimeError, "unknown film type  slide"),
        ("SLIDES", RuntimeError, "unknown film type slides"),
        ("DIAPOSITIVÉ", RuntimeError, "unknown film type diapositivÉ"),
        (3, TypeError, None),
        (b"mono", TypeError, None),
        (None, TypeError, None),
    ],
)
def test_film_argument_errors(testing, film, error, message):
    location = testing.attach("LS-50")
    calls = [kestro.Capabilities.locks_white_balance]
    with kestro.Session(location) as s:
        calls.append(s.nikon_profile)
        for call in calls:
            with pytest.raises(error) as info:
                call(film)
            assert type(info.value) is error
            if message is not None:
                assert str(info.value) == message
            else:
                assert "film" in str(info.value)
                assert info.value.__notes__ == ["while processing 'film'"]


@pytest.mark.parametrize("call", [lambda s: s.nikon_profile(), lambda s: s.nikon_profile("mono", "mono"),
                                  lambda s: s.nikon_profile(kind="mono")])
def test_the_interpreters_own_argument_errors(testing, call):
    with kestro.Session(testing.attach("LS-50")) as s:
        with pytest.raises(TypeError):
            call(s)


def test_docstring_and_place_in_the_class():
    method = kestro.Session.nikon_profile
    assert method.__text_signature__ == "($self, film)"
    assert method.__doc__ == (
        "Nikon's ICC profile for this unit and `film`, as the bytes of the .icc\n"
        "file\n\n"
        '`film` is "positive", "slide", "negative", "kodachrome" or "mono".\n'
        "Returns `None` if the maker's own scanning software has no profile for this unit and film")
    names = list(kestro.Session.__dict__)
    assert names.index("focus_position") < names.index("nikon_profile") < names.index("close")


# ---- the profiles themselves ---------------------------------------------------------

COMMON_TAGS = {"desc", "cprt", "wtpt", "rXYZ", "gXYZ", "bXYZ", "rTRC", "gTRC", "bTRC"}
TAG_TYPES = {"desc": b"desc", "cprt": b"text", "wtpt": b"XYZ ", "rXYZ": b"XYZ ", "gXYZ": b"XYZ ",
             "bXYZ": b"XYZ ", "rTRC": b"curv", "gTRC": b"curv", "bTRC": b"curv"}


@pytest.mark.parametrize("product, film, description, size", PROFILES, ids=PROFILE_IDS)
def test_profile_header_and_tags(profiles, product, film, description, size):
    data = profiles[(product, film)]
    colour = film != "mono"
    assert len(data) == size
    size_field, version, device_class, space, pcs = struct.unpack_from(">I4xI4s4s4s", data, 0)
    assert size_field == size
    assert data[36:40] == b"acsp"
    assert version >> 24 == 2
    assert (device_class, space, pcs) == (b"scnr", b"RGB ", b"Lab " if colour else b"XYZ ")
    assert [round(s15f16(data, 68 + 4 * i), 4) for i in range(3)] == list(D50)
    icc = Icc(data)
    assert set(icc.tags) >= COMMON_TAGS
    assert ("A2B0" in icc.tags) is colour
    table_end = 132 + 12 * len(icc.tags)
    spans = sorted(icc.tags.values())
    for offset, length in spans:
        assert offset % 4 == 0 and offset >= table_end and offset + length <= size
    for (a, n), (b, _) in zip(spans, spans[1:]):
        assert a + n <= b, "tags overlap"
    for sig, kind in TAG_TYPES.items():
        assert icc.type_of(sig) == kind, sig
    if colour:
        assert icc.type_of("A2B0") in (b"mft2", b"mft1")
    assert icc.description() == description
    cprt = icc.tag("cprt")[8:].rstrip(b"\0").decode("ascii")
    assert "stand-in" in cprt and "not the scanner maker's" in cprt
    # A neutral colorimetry: the colorants add up to the D50 white point.
    white = icc.xyz("wtpt")
    assert white == pytest.approx(D50, abs=1e-4)
    total = [sum(c) for c in zip(icc.xyz("rXYZ"), icc.xyz("gXYZ"), icc.xyz("bXYZ"))]
    assert total == pytest.approx(D50, abs=1e-3)


@pytest.mark.parametrize("product, film, description, size",
                         [p for p in PROFILES if p[1] != "mono"], ids=[p[2] for p in PROFILES if p[1] != "mono"])
def test_a2b0_holds_the_profiles_own_colorimetry_as_version_2_lab(profiles, product, film, description, size):
    icc = Icc(profiles[(product, film)])
    lut = icc.tag("A2B0")
    assert lut[:4] == b"mft2"
    inputs, outputs, grid = lut[8], lut[9], lut[10]
    assert (inputs, outputs) == (3, 3) and grid >= 2
    n, m = struct.unpack_from(">HH", lut, 48)
    tables_in = np.array(struct.unpack_from(f">{3 * n}H", lut, 52)).reshape(3, n)
    at = 52 + 6 * n
    clut = np.array(struct.unpack_from(f">{3 * grid ** 3}H", lut, at)).reshape(grid, grid, grid, 3)
    tables_out = np.array(struct.unpack_from(f">{3 * m}H", lut, at + 6 * grid ** 3)).reshape(3, m)
    assert len(lut) == at + 6 * grid ** 3 + 6 * m
    # Straight-through input and output tables: the grid is over device
    # values, and holds the connection space's values themselves.
    for tables in (tables_in, tables_out):
        k = tables.shape[1]
        assert np.abs(tables - np.linspace(0, 65535, k)).max() <= 1
    curves = [icc.curve(s) for s in ("rTRC", "gTRC", "bTRC")]
    columns = [icc.xyz(s) for s in ("rXYZ", "gXYZ", "bXYZ")]
    last = grid - 1
    for point in [(0, 0, 0), (last, last, last), (last, 0, 0), (0, last, 0), (0, 0, last),
                  (last // 2,) * 3, (last, last // 4, last // 2), (1, 2, 3)]:
        linear = [curves[c](point[c] / last) for c in range(3)]
        xyz = [sum(columns[c][i] * linear[c] for c in range(3)) for i in range(3)]
        L, a, b = lab_of(xyz)
        # Version-2 16-bit Lab: L* 100 at 0xFF00, a* and b* 0 at 0x8000, 256 steps a unit.
        got = clut[point]
        assert got[0] * 100 / 0xFF00 == pytest.approx(L, abs=0.02), point
        assert got[1] / 256 - 128 == pytest.approx(a, abs=0.05), point
        assert got[2] / 256 - 128 == pytest.approx(b, abs=0.05), point


@pytest.mark.parametrize("product, film, description, size", PROFILES, ids=PROFILE_IDS)
def test_every_profile_loads_and_transforms_to_srgb(profiles, product, film, description, size):
    profile = ImageCms.ImageCmsProfile(io.BytesIO(profiles[(product, film)]))
    assert ImageCms.getProfileDescription(profile).strip() == description
    srgb = ImageCms.createProfile("sRGB")
    transform = ImageCms.buildTransform(profile, srgb, "RGB", "RGB")
    greys = [0, 16, 64, 128, 192, 240, 255]
    image = Image.fromarray(np.array([[(g, g, g) for g in greys] + [(200, 40, 30)]], dtype=np.uint8), "RGB")
    out = np.asarray(ImageCms.applyTransform(image, transform)).astype(int)[0]
    grey_out = out[:len(greys)]
    assert (grey_out.max(axis=1) - grey_out.min(axis=1)).max() <= 1, grey_out
    assert list(grey_out[:, 1]) == sorted(grey_out[:, 1]) and grey_out[0, 1] <= 2 and grey_out[-1, 1] >= 253
    red = out[-1]
    assert red[0] > red[1] + 100 and red[0] > red[2] + 100  # a colour stays that colour
