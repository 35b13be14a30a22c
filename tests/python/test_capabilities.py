import threading

import pytest

import kestro

LINE = "line_without_distance"

# What each emulated unit's INQUIRY data and vendor pages say, as the
# Capabilities getters give it. The LS-40 reads at 2900 dpi with thumbnails
# from 181 to 725 dpi; the others at 4000 dpi with thumbnails from 250 to
# 1000. The LS-50 and LS-5000 count perforations; the LS-8000 publishes three
# frames, the LS-9000 four of which the last slot is empty (length 0), so it
# finds its frames by thumbnail. Only the LS-8000 and LS-9000 read several
# CCD lines at once; the LS-50's mechanics page ends before its lines byte
# (three lines then) but it offers no simultaneous reading. Every unit offers
# Unload (0xD0) and AutoFocus (0xA0) and none an AE pass.
EXPECTED = {
    "LS-40": dict(
        link="usb", product="LS-40 ED", revision="1.20", x_dpi_range=(100, 2900), y_dpi_range=(100, 2900),
        optical_dpi=2900, max_frames=6, thumbnail_dpi=(181, 725), focus_range=(0, 700), max_samples=1,
        framing="address", thumbnail=False, multi_line=False, interleavings=[LINE]),
    "LS-50": dict(
        link="usb", product="LS-50 ED", revision="1.02", x_dpi_range=(100, 4000), y_dpi_range=(100, 4000),
        optical_dpi=4000, max_frames=6, thumbnail_dpi=(250, 1000), focus_range=(0, 1000), max_samples=1,
        framing="perforation", thumbnail=True, multi_line=False, interleavings=[LINE]),
    "LS-4000": dict(
        link="scsi", product="LS-4000 ED", revision="1.10", x_dpi_range=(100, 4000), y_dpi_range=(100, 4000),
        optical_dpi=4000, max_frames=6, thumbnail_dpi=(250, 1000), focus_range=(0, 1000), max_samples=16,
        framing="address", thumbnail=False, multi_line=False, interleavings=["pixel_without_distance", LINE]),
    "LS-5000": dict(
        link="usb", product="LS-5000 ED", revision="1.02", x_dpi_range=(100, 4000), y_dpi_range=(100, 4000),
        optical_dpi=4000, max_frames=6, thumbnail_dpi=(250, 1000), focus_range=(0, 1000), max_samples=16,
        framing="perforation", thumbnail=True, multi_line=False, interleavings=[LINE]),
    "LS-8000": dict(
        link="scsi", product="LS-8000 ED", revision="1.20", x_dpi_range=(100, 4000), y_dpi_range=(100, 4000),
        optical_dpi=4000, max_frames=3, thumbnail_dpi=(250, 1000), focus_range=(0, 2000), max_samples=16,
        framing="published", thumbnail=False, multi_line=True, interleavings=[LINE, "multiline_simultaneous"]),
    "LS-9000": dict(
        link="scsi", product="LS-9000 ED", revision="1.01", x_dpi_range=(100, 4000), y_dpi_range=(100, 4000),
        optical_dpi=4000, max_frames=4, thumbnail_dpi=(250, 1000), focus_range=(0, 2000), max_samples=16,
        framing="thumbnail", thumbnail=True, multi_line=True, interleavings=[LINE, "multiline_simultaneous"]),
}

GETTERS = [
    "vendor", "product", "revision", "model", "x_dpi_range", "y_dpi_range", "optical_dpi", "max_frames",
    "thumbnail_dpi", "focus_range", "max_samples", "framing", "thumbnail", "multi_line", "eject", "autofocus",
    "hardware_metering", "interleavings",
]

DOCS = {
    "max_frames": "Frames the loaded holder can hold, 0 where the unit publishes no table",
    "thumbnail_dpi": "The thumbnail pass's resolution range, empty where there is no thumbnail",
    "focus_range": "Focus positions the unit accepts",
    "max_samples": "Most readings of one line a pass may ask for. 1 where the unit reads a\n"
                   "line one time, so a multi-sample control can be hidden",
    "framing": 'How this unit finds frames: "published", "thumbnail", "perforation" or\n'
               '"address". Only the middle two take a thumbnail pass',
    "thumbnail": "Whether a thumbnail pass happens at all, and so whether a caller can\noffer to keep it",
    "multi_line": 'Whether the CCD can read its lines at once. False means a "superfine"\n'
                  "control has nothing to switch",
    "eject": "Whether the unit can give the medium back on its own",
    "autofocus": "Whether the unit focuses itself",
    "hardware_metering": "Whether the unit runs an AE pass itself. False on every unit seen, an\n"
                         "LS-9000 included, so metering is host-side and the white-balance\n"
                         "controls are what decide it",
    "interleavings": "The reading modes this unit offers, by name",
}


def expected_values(model):
    want = {k: v for k, v in EXPECTED[model].items() if k != "link"}
    want.update(vendor="Nikon", model=model, eject=True, autofocus=True, hardware_metering=False)
    return want


def values(caps):
    return {name: getattr(caps, name) for name in GETTERS}


def open_unit(testing, model):
    return kestro.Session(testing.attach(model, EXPECTED[model]["link"]))


@pytest.mark.parametrize("model", list(EXPECTED))
def test_every_getter_on_each_model(testing, model):
    with open_unit(testing, model) as s:
        caps = s.capabilities
    assert type(caps) is kestro.Capabilities
    got = values(caps)
    assert got == expected_values(model)
    for name in ["x_dpi_range", "y_dpi_range", "thumbnail_dpi", "focus_range"]:
        assert type(got[name]) is tuple
    assert type(got["interleavings"]) is list
    for name in ["thumbnail", "multi_line", "eject", "autofocus", "hardware_metering"]:
        assert type(got[name]) is bool


def test_the_class_and_its_getters():
    cls = kestro.Capabilities
    assert cls.__name__ == "Capabilities" and cls.__module__ == "kestro"
    assert cls.__doc__ == ("What the scanner says it can do, projected down to what a caller needs to\n"
                           "place a scan. Grows as bindings turn up a real need for more of it")
    getters = [name for name, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"]
    assert getters == GETTERS
    for name in GETTERS:
        assert getattr(cls, name).__doc__ == DOCS.get(name), name
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.__new__(cls)
    session_getter = vars(kestro.Session)["capabilities"]
    assert type(session_getter).__name__ == "getset_descriptor"
    assert session_getter.__doc__ == "What the scanner says it can do"


def test_a_new_object_on_each_access_and_read_only(testing):
    location = testing.attach("LS-8000", "scsi")
    with kestro.Session(location) as s:
        testing.clear_received(location)
        first, second = s.capabilities, s.capabilities
        # A snapshot: nothing goes to the unit.
        assert testing.received(location) == []
    assert first is not second
    assert values(first) == values(second)
    # Each getter answers a new value, so changing one changes nothing kept.
    first.interleavings.append("plane")
    assert first.interleavings == [LINE, "multiline_simultaneous"]
    assert first.interleavings is not first.interleavings
    for name in GETTERS:
        with pytest.raises(AttributeError):
            setattr(first, name, None)
    with pytest.raises(AttributeError):
        first.extra = 1
    with pytest.raises(AttributeError):
        s.capabilities = first


def test_snapshot_survives_close(testing):
    s = open_unit(testing, "LS-50")
    caps = s.capabilities
    s.close()
    with pytest.raises(kestro.ScannerError, match="^session is closed$"):
        s.capabilities
    assert values(caps) == expected_values("LS-50")
    del s
    assert values(caps) == expected_values("LS-50")


def test_the_getter_waits_for_a_held_session_without_the_interpreter_lock(testing):
    s = open_unit(testing, "LS-9000")
    got = []

    def while_held():
        # Running at all means the waiting reader gave up the interpreter lock.
        reader = threading.Thread(target=lambda: got.append(s.capabilities))
        reader.start()
        reader.join(0.3)
        return reader.is_alive(), reader

    still_waiting, reader = testing.hold_session(s, while_held)
    reader.join(10)
    assert still_waiting
    assert [values(c) for c in got] == [expected_values("LS-9000")]
    # The thread holding the session is refused rather than left waiting.
    with pytest.raises(kestro.ScannerError, match="already holds the session"):
        testing.hold_session(s, lambda: s.capabilities)
    s.close()


def test_locks_white_balance_is_a_static_method():
    cls = kestro.Capabilities
    assert isinstance(vars(cls)["locks_white_balance"], staticmethod)
    f = cls.locks_white_balance
    assert f.__text_signature__ == "(film)"
    assert f.__doc__ == (
        "Whether this film type is metered with its channels held together\n\n"
        "The default a `lock_white_balance` control should start from. It follows\n"
        "the film rather than the scanner, so it is the same answer everywhere -\n"
        "it lives here because this is where a caller already looks")
    for film, locks in [("negative", False), ("Negative", False), ("positive", True), ("slide", True),
                        ("kodachrome", True), ("mono", True), ("MonochromeNegative", True)]:
        assert f(film) is locks, film
        assert f(film=film) is locks, film
    with pytest.raises(RuntimeError, match="^unknown film type colour$"):
        f("Colour")
    with pytest.raises(TypeError) as raised:
        f(1)
    assert raised.value.__notes__ == ["while processing 'film'"]
    with pytest.raises(TypeError):
        f()


def test_locks_white_balance_through_an_instance(testing):
    with open_unit(testing, "LS-5000") as s:
        caps = s.capabilities
    assert caps.locks_white_balance("negative") is False
    assert caps.locks_white_balance(film="slide") is True
