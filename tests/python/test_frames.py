"""The Session's frame operations (discover_frames, scan_frame, meter_frame,
focus_frame) and their results (ScanResult, Discovery), on emulated units."""
import collections
import collections.abc
import gc
import math
import os
import subprocess
import sys
import threading
import types
import weakref

import numpy as np
import pytest

import kestro

SET_OPERATION, AUTOFOCUS = 0xE0, 0xA0
ONE_ROW, ALL_ROWS = 0x02, 0x40  # LINE_WITHOUT_DISTANCE, MULTILINE_SIMULTANEOUS
NAMES = {0: "default", 1: "red", 2: "green", 3: "blue", 4: "neutralgray", 9: "infrared"}
LINK = {"LS-40": "usb", "LS-50": "usb", "LS-5000": "usb", "LS-4000": "scsi", "LS-8000": "scsi", "LS-9000": "scsi"}
QUICK = dict(exposures={}, focus="hold")  # no metering, no focusing: only the pass


def attach(testing, model):
    return testing.attach(model, LINK[model])


@pytest.fixture
def ls50(testing):
    return attach(testing, "LS-50")


@pytest.fixture
def session(ls50):
    with kestro.Session(ls50) as s:
        yield s


@pytest.fixture
def closed(ls50):
    s = kestro.Session(ls50)
    s.close()
    return s


def small(frame, size=400):
    """A corner of a frame: a short pass."""
    top, left, _, _ = frame
    return (top, left, top + size, left + size)


class Reports:
    def __init__(self):
        self.reports = []

    def __call__(self, *args):
        self.reports.append(args)

    def stages(self):
        return [(stage, number) for stage, number, _, _ in self.reports]


# ---- argument conversion -------------------------------------------------------------

FRAME = (0, 0, 1000, 1000)

# (method, arguments, exception, parameter named in the note). A closed
# session converts its arguments before it refuses, so none of these reaches
# a unit.
BAD_ARGUMENTS = [
    ("scan_frame", dict(frame=[0, 0, 10, 10]), TypeError, "frame"),
    ("scan_frame", dict(frame=(0, 0, 10)), ValueError, "frame"),
    ("scan_frame", dict(frame=(0, 0, 10, 10, 10)), ValueError, "frame"),
    ("scan_frame", dict(frame=(0, 0, 10, 2**32)), OverflowError, "frame"),
    ("scan_frame", dict(frame=(0, -1, 10, 10)), OverflowError, "frame"),
    ("scan_frame", dict(frame=(0, 0, 10.0, 10)), TypeError, "frame"),
    ("scan_frame", dict(frame=FRAME, dpi=65536), OverflowError, "dpi"),
    ("scan_frame", dict(frame=FRAME, dpi=-1), OverflowError, "dpi"),
    ("scan_frame", dict(frame=FRAME, dpi="300"), TypeError, "dpi"),
    ("scan_frame", dict(frame=FRAME, samples=256), OverflowError, "samples"),
    ("scan_frame", dict(frame=FRAME, samples=None), TypeError, "samples"),
    ("scan_frame", dict(frame=FRAME, superfine=1), TypeError, "superfine"),
    ("scan_frame", dict(frame=FRAME, infrared=0), TypeError, "infrared"),
    ("scan_frame", dict(frame=FRAME, clean="yes"), TypeError, "clean"),
    ("scan_frame", dict(frame=FRAME, lock_white_balance=None), TypeError, "lock_white_balance"),
    ("scan_frame", dict(frame=FRAME, exposures=[("red", 1)]), TypeError, "exposures"),
    ("scan_frame", dict(frame=FRAME, exposures="red"), TypeError, "exposures"),
    ("scan_frame", dict(frame=FRAME, exposures=types.MappingProxyType({"red": -1})), OverflowError, "exposures"),
    ("scan_frame", dict(frame=FRAME, exposures={1: 100}), TypeError, "exposures"),
    ("scan_frame", dict(frame=FRAME, exposures={"red": 2**32}), OverflowError, "exposures"),
    ("scan_frame", dict(frame=FRAME, exposures={"red": -1}), OverflowError, "exposures"),
    ("scan_frame", dict(frame=FRAME, exposures={"red": 1.5}), TypeError, "exposures"),
    ("meter_frame", dict(frame=(1, 2)), ValueError, "frame"),
    ("meter_frame", dict(frame=FRAME, infrared=1), TypeError, "infrared"),
    ("meter_frame", dict(frame=FRAME, lock_white_balance="no"), TypeError, "lock_white_balance"),
    ("focus_frame", dict(frame="0,0,1,1"), TypeError, "frame"),
    ("discover_frames", dict(format=135), TypeError, "format"),
]


@pytest.mark.parametrize("method, kwargs, error, name", BAD_ARGUMENTS)
def test_a_bad_argument_raises_with_a_note_naming_it(closed, method, kwargs, error, name):
    with pytest.raises(error) as raised:
        getattr(closed, method)(**kwargs)
    assert raised.value.__notes__ == [f"while processing '{name}'"]


@pytest.mark.parametrize("method, kwargs", [
    ("scan_frame", dict(frame=FRAME, superfine=np.True_, infrared=np.False_, exposures={"red": 0, "x": 2**32 - 1})),
    ("scan_frame", dict(frame=(0, 0, 2**32 - 1, 2**32 - 1), dpi=65535, samples=255, progress=42)),
    ("meter_frame", dict(frame=FRAME, infrared=True, progress="not callable")),
    ("focus_frame", dict(frame=FRAME, focus="Hold")),
    ("discover_frames", dict(format="IX240")),
    ("discover_frames", dict()),
])
def test_good_arguments_reach_the_closed_check(closed, method, kwargs):
    with pytest.raises(kestro.ScannerError, match="^session is closed$"):
        getattr(closed, method)(**kwargs)


class Meddler:
    """An int whose conversion empties the dict it came in."""

    def __init__(self, d):
        self.d = d

    def __index__(self):
        self.d.clear()
        return 1000


def test_exposures_that_change_while_converted(closed):
    exposures = {"red": 1000}
    exposures["green"] = Meddler(exposures)
    exposures["blue"] = 2000
    with pytest.raises(kestro.ScannerError, match="^session is closed$"):
        closed.scan_frame(FRAME, exposures=exposures)


class CountedMapping(collections.abc.Mapping):
    """A mapping of the caller's own that counts how often it is walked."""

    def __init__(self, d):
        self.d, self.walks = d, 0

    def __getitem__(self, key):
        return self.d[key]

    def __iter__(self):
        self.walks += 1
        return iter(self.d)

    def __len__(self):
        return len(self.d)


def test_any_mapping_of_exposures_is_read_once(closed):
    exposures = CountedMapping({"red": 1000, "green": 2000})
    with pytest.raises(kestro.ScannerError, match="^session is closed$"):
        closed.scan_frame(FRAME, exposures=exposures)
    assert exposures.walks == 1


def test_an_unknown_format_is_refused_before_the_session(closed):
    with pytest.raises(ValueError, match="^'35mm' is neither a film format nor a height in mm$"):
        closed.discover_frames("35mm")


class Unconvertible:
    """An object whose __index__ and __float__ raise `error`."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error

    def __float__(self):
        raise self.error


# A position or a point whose conversion raises an ordinary exception is none
# of the forms either.
FOCUS_REFUSED = [" auto", "auto ", "autos", "hol", "", 65536, -1, [0.5, 0.5], (0.5,), (0.5, 0.5, 0.5),
                 (0.5, "a"), 0.5, None.__class__, "ħold", "\ud800old",
                 Unconvertible(ZeroDivisionError()), (0.5, Unconvertible(ZeroDivisionError()))]


@pytest.mark.parametrize("focus", FOCUS_REFUSED, ids=repr)
def test_a_focus_that_is_none_of_the_forms_is_a_value_error_without_a_note(closed, focus):
    want = f'focus is "auto", "hold", a position, or an (x, y) point, not {focus}'
    for call in (lambda: closed.focus_frame(FRAME, focus), lambda: closed.scan_frame(FRAME, focus=focus)):
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == want
        assert not hasattr(raised.value, "__notes__")


class NoteRefused(TypeError):
    """A conversion error during whose add_note the user's Ctrl-C lands."""

    def add_note(self, note):
        raise KeyboardInterrupt("in add_note")


def numpy_lookup_interrupted(monkeypatch):
    """Puts a NumPy in place whose look-ups the user's Ctrl-C lands in."""
    fake = types.ModuleType("numpy")

    def lookup(name):
        raise KeyboardInterrupt(f"looking up {name}")

    fake.__getattr__ = lookup
    monkeypatch.setitem(sys.modules, "numpy", fake)


# A KeyboardInterrupt (or SystemExit) raised while an argument is converted,
# where an ordinary exception would be let go or replaced, comes out of the
# call as it is.
@pytest.mark.parametrize("call, error, message", [
    # focus: a position's __index__, a point's __float__
    (lambda s, mp: s.focus_frame(FRAME, Unconvertible(KeyboardInterrupt("in __index__"))), KeyboardInterrupt,
     "in __index__"),
    (lambda s, mp: s.scan_frame(FRAME, focus=(0.5, Unconvertible(SystemExit("in __float__")))), SystemExit,
     "in __float__"),
    # the note naming the argument: the conversion error it was being added
    # to goes out as the interrupt's context
    (lambda s, mp: s.scan_frame(FRAME, dpi=Unconvertible(NoteRefused("no dpi"))), KeyboardInterrupt,
     "in add_note"),
    # a flag that is not a bool has NumPy looked up for its boolean type
    (lambda s, mp: (numpy_lookup_interrupted(mp), s.scan_frame(FRAME, infrared=0)), KeyboardInterrupt,
     "looking up bool_"),
], ids=["focus position", "focus point", "note", "flag"])
def test_an_interrupt_while_an_argument_is_converted_comes_out_of_the_call(closed, monkeypatch, call, error,
                                                                            message):
    with pytest.raises(error) as raised:
        call(closed, monkeypatch)
    monkeypatch.undo()
    assert type(raised.value) is error and str(raised.value) == message
    if message == "in add_note":
        assert type(raised.value.__context__) is NoteRefused


# Reaching NumPy's C API imports NumPy. In a process of its own, where NumPy
# is not imported yet; the second try, without the interrupt, reaches it.
NUMPY_IMPORT = r"""
import sys
from kestro import _testing

class Interrupting:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] == "numpy":
            raise KeyboardInterrupt("importing " + name)

sys.meta_path.insert(0, Interrupting())
try:
    _testing.plane_array(4, 2, 2)
except KeyboardInterrupt as e:
    print("KeyboardInterrupt:", e)
sys.meta_path.pop(0)
print(_testing.plane_array(4, 2, 2).tolist())
"""


def test_an_interrupt_while_numpy_is_imported_comes_out_of_the_call():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run([sys.executable, "-c", NUMPY_IMPORT], capture_output=True, text=True, env=env, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["KeyboardInterrupt: importing numpy", "[[0, 1], [2, 3]]"]


def test_signatures_and_defaults():
    sig = {name: getattr(kestro.Session, name).__text_signature__
           for name in ("discover_frames", "scan_frame", "meter_frame", "focus_frame")}
    assert sig == {
        "discover_frames": "($self, format=None, progress=None)",
        "scan_frame": "($self, frame, dpi=None, samples=1, superfine=False, infrared=False, clean=False, "
                      "lock_white_balance=True, exposures=None, focus=None, progress=None)",
        "meter_frame": "($self, frame, infrared=False, lock_white_balance=True, progress=None)",
        "focus_frame": "($self, frame, focus=None)",
    }
    assert kestro.Session.scan_frame.__doc__.startswith(
        "Focus, meter, take the pass over `frame`, and optionally clean it\n\n`frame` is")
    assert kestro.ScanResult.__doc__ == "What one frame's scan produced"
    assert kestro.Discovery.__doc__ == "What discovery found"
    for cls in (kestro.ScanResult, kestro.Discovery):
        with pytest.raises(TypeError):
            cls()


# ---- focus -----------------------------------------------------------------------------

@pytest.mark.parametrize("focus, outcome, lens", [
    (None, "focused", "peak"), ("auto", "focused", "peak"), ("AuTo", "focused", "peak"),
    ((0.25, 0.75), "focused", "peak"), ((0, 1), "focused", "peak"),
    (0, "focused", 0), (350, "focused", 350), (True, "focused", 1),
    ("hold", "skipped", "before"), ("HOLD", "skipped", "before"),
], ids=repr)
def test_focus_forms(testing, ls50, session, focus, outcome, lens):
    frame = session.discover_frames().frames[0]
    testing.set_focus_peak(ls50, 480)
    session.focus_frame(frame, 123)
    testing.clear_received(ls50)
    want = {"peak": 480, "before": 123}.get(lens, lens)
    assert session.focus_frame(frame, focus) == (outcome, want)
    assert testing.lens(ls50) == want
    autofocused = [c for c in testing.received(ls50) if c[0] == SET_OPERATION and c[2] == AUTOFOCUS]
    assert len(autofocused) == (lens == "peak")


@pytest.mark.parametrize("point", [(1.0, 1.0), (math.inf, math.inf), (1.5, 0.5)], ids=repr)
def test_a_point_on_the_frames_far_edges_focuses_inside_it(testing, point):
    # The LS-9000 checks the point against the frame table it was sent; the
    # frame's bottom and right are exclusive, so the far edges are the
    # addresses just before them.
    location = attach(testing, "LS-9000")
    with kestro.Session(location) as s:
        frame = s.discover_frames().frames[0]
        assert s.focus_frame(frame, point)[0] == "focused"
        assert s.scan_frame(frame, dpi=100, exposures={}, focus=point).focused == "focused"


# ---- scan_frame ------------------------------------------------------------------------

def scan_ids(testing, location, dpi):
    """The unit's windows of the last scan: the ones at its resolution (the
    metering windows are at their own)."""
    return [w["id"] for w in testing.windows(location) if w["x_dpi"] == dpi]


def truth_at_16_bits(testing, location, ids):
    """The emulator's perfect samples of each window, brought to 16 bits and
    laid out as planes are: rows across the strip (the first pixel in the
    last row), columns along it."""
    truth = testing.ground_truth(location, bytes(ids))
    top = (1 << truth["bits"]) - 1
    planes = {}
    for code, samples in zip(truth["channels"], truth["planes"]):
        v = np.frombuffer(samples, dtype=np.uint32).reshape(truth["lines"], truth["pixels"]).astype(np.uint64)
        if truth["bits"] < 16:
            v = (np.minimum(v, top) * 65535 + top // 2) // top
        planes[NAMES[code]] = v.T[::-1, :].astype(np.uint16)
    return planes


@pytest.mark.parametrize("model, infrared", [("LS-50", False), ("LS-50", True), ("LS-5000", True)])
def test_planes_are_the_units_samples_at_16_bits(testing, model, infrared):
    location = attach(testing, model)
    with kestro.Session(location) as s:
        frame = s.discover_frames().frames[1]
        r = s.scan_frame(frame, dpi=300, infrared=infrared)
        truth = truth_at_16_bits(testing, location, scan_ids(testing, location, 300))
    assert set(r.colors) == {"red", "green", "blue"}
    assert set(truth) == set(r.colors) | ({"infrared"} if infrared else set())
    for name, array in r.colors.items():
        assert array.dtype == np.uint16 and array.shape == (r.rows, r.cols)
        np.testing.assert_array_equal(array, truth[name])
    if infrared:
        np.testing.assert_array_equal(r.ir, truth["infrared"])
    else:
        assert r.ir is None
    # 4000 / 300 is 13 optical steps a pixel: the pass is at 4000 // 13 dpi.
    assert r.dpi == 307 and r.complete is True and r.blocks == r.cols


# The LS-8000 reads its three CCD rows at once at 500 dpi (a pitch of 8, its
# line gap) and one row at a time with superfine. Its rows answer up to 2 %
# apart, as the curves it hands out say; corrected with them, a whole frame
# read either way is the film's samples.
@pytest.mark.parametrize("superfine, rows", [(False, ALL_ROWS), (True, ONE_ROW)])
def test_ls8000_frame_with_its_ccd_rows_corrected_is_the_film(testing, superfine, rows):
    location = attach(testing, "LS-8000")
    with kestro.Session(location) as s:
        frame = s.discover_frames().frames[0]
        r = s.scan_frame(frame, dpi=500, superfine=superfine, focus="hold")
        windows = [w for w in testing.windows(location) if w["x_dpi"] == 500]
        truth = truth_at_16_bits(testing, location, [w["id"] for w in windows])
    assert {w["interleaving"] for w in windows} == {rows}
    assert r.complete is True and set(r.colors) == {"red", "green", "blue"}
    for name, array in r.colors.items():
        np.testing.assert_array_equal(array, truth[name])


def test_only_frame_given(testing, ls50, session):
    frame = small(session.discover_frames().frames[0])
    testing.set_focus_peak(ls50, 420)
    progress = Reports()
    r = session.scan_frame(frame, progress=progress)
    optical = session.capabilities.optical_dpi
    windows = [w for w in testing.windows(ls50) if w["x_dpi"] == optical]
    assert [w["id"] for w in windows] == [1, 2, 3]
    assert {(w["readings"], w["interleaving"]) for w in windows} == {(1, ONE_ROW)}
    # Metered first, then the pass; focused on the frame's centre.
    stages = progress.stages()
    assert stages[0] == ("meter", 1) and stages[-1] == ("scan", 0)
    assert (r.dpi, r.ir, r.cleaned, r.focused, r.focus_position) == (optical, None, None, "focused", 420)
    assert set(r.exposures) == {"red", "green", "blue"}
    assert {w["exposure"] for w in windows} == set(r.exposures.values())


def test_clean_takes_the_infrared_plane(session):
    frame = session.discover_frames().frames[0]
    r = session.scan_frame(frame, dpi=300, clean=True, **QUICK)
    assert r.ir is not None and r.ir.shape == (r.rows, r.cols)
    assert isinstance(r.cleaned, int) and "infrared" not in r.colors


@pytest.mark.parametrize("exposures, want", [
    ({"Red": 1000, "GREEN": 2000, "bLuE": 3000}, {1: {1000}, 2: {2000}, 3: {3000}}),
    ({"red": 1000, "RED": 1500, "green": 7000, "blue": 8000}, {1: {1000, 1500}, 2: {7000}, 3: {8000}}),
    # Any mapping, as the type hint says: a read-only view, a UserDict.
    (types.MappingProxyType({"Red": 1000, "GREEN": 2000, "bLuE": 3000}), {1: {1000}, 2: {2000}, 3: {3000}}),
    (collections.UserDict({"red": 1100, "green": 2100, "blue": 3100}), {1: {1100}, 2: {2100}, 3: {3100}}),
])
def test_given_exposures_go_to_their_windows_without_metering(testing, ls50, session, exposures, want):
    frame = session.discover_frames().frames[0]
    progress = Reports()
    r = session.scan_frame(frame, dpi=300, exposures=exposures, focus="hold", progress=progress)
    assert {stage for stage, _ in progress.stages()} == {"scan"}
    exposed = {w["id"]: w["exposure"] for w in testing.windows(ls50) if w["x_dpi"] == 300}
    assert all(exposed[code] in values for code, values in want.items())
    assert r.exposures == {NAMES[code]: exposed[code] for code in want}
    assert r.focused == "skipped"


def test_meter_frame_answers_what_scan_frame_reuses(testing, ls50, session):
    frame = session.discover_frames().frames[0]
    progress = Reports()
    metered = session.meter_frame(frame, progress=progress)
    assert set(metered) == {"red", "green", "blue"} and all(type(v) is int for v in metered.values())
    assert {stage for stage, _ in progress.stages()} == {"meter"}
    with_infrared = session.meter_frame(frame, infrared=True)
    assert set(with_infrared) == {"red", "green", "blue", "infrared"}

    progress = Reports()
    r = session.scan_frame(frame, dpi=300, infrared=True, exposures=with_infrared, focus="hold", progress=progress)
    assert {stage for stage, _ in progress.stages()} == {"scan"}
    assert r.exposures == with_infrared
    exposed = {NAMES[w["id"]]: w["exposure"] for w in testing.windows(ls50) if w["x_dpi"] == 300}
    assert exposed == with_infrared


# The LS-9000 reads sixteen CCD lines at once, sixteen lines apart, its pitch
# ratio rounded down to even: all rows at once while 4000 / dpi, so rounded,
# is at most 16; one row at a time past that, and always with `superfine`.
@pytest.mark.parametrize("dpi, superfine, want", [
    (4000, False, ALL_ROWS), (500, False, ALL_ROWS), (235, False, ALL_ROWS), (222, False, ONE_ROW),
    (100, False, ONE_ROW), (4000, True, ONE_ROW), (500, True, ONE_ROW),
    # Pitches 12 and 6 (4000 / 300 = 13 and 4000 / 600 = 6, rounded down to
    # even) do not divide the line gap of 16: one row at a time.
    (300, False, ONE_ROW), (600, False, ONE_ROW),
])
def test_interleaving_of_the_recipe(testing, dpi, superfine, want):
    location = attach(testing, "LS-9000")
    with kestro.Session(location) as s:
        frame = s.discover_frames().frames[0]
        s.scan_frame(small(frame), dpi=dpi, superfine=superfine, **QUICK)
        assert {w["interleaving"] for w in testing.windows(location) if w["x_dpi"] == dpi} == {want}


@pytest.mark.parametrize("kwargs, op", [
    (dict(dpi=1), "scan resolution"),
    (dict(dpi=300, samples=0), "readings a line"),
    (dict(dpi=300, samples=2), "multisampling"),  # the LS-50 reads each line once
])
def test_a_request_the_unit_cannot_take_sends_nothing(testing, ls50, session, kwargs, op):
    frame = session.discover_frames().frames[0]
    testing.clear_received(ls50)
    with pytest.raises(kestro.UnsupportedError) as raised:
        session.scan_frame(frame, **kwargs)
    assert raised.value.op == op
    assert testing.received(ls50) == []
    assert session.scan_frame(frame, dpi=300, **QUICK).complete is True


# A frame too small to lay out a pixel across the strip or a line along it at
# the resolution a pass reads it at is a bad frame: refused with the
# ValueError of one, before anything reaches the unit, and the session goes
# on. The LS-50 counts 4000 addresses an inch: at 100 dpi 40 addresses make a
# pixel or a line; metering reads at 285 dpi, 14 addresses a pixel.
@pytest.mark.parametrize("method, kwargs, length, width, message", [
    ("scan_frame", dict(dpi=100, **QUICK), 1, 1, "the frame lays out no pixels and no lines at 100 dpi"),
    ("scan_frame", dict(dpi=100, **QUICK), 400, 39, "the frame lays out no pixels at 100 dpi"),
    ("scan_frame", dict(dpi=100, **QUICK), 39, 400, "the frame lays out no lines at 100 dpi"),
    ("scan_frame", dict(focus="hold"), 10, 10,
     "the frame lays out no pixels and no lines at 285 dpi, the resolution metering reads it at"),
    ("meter_frame", dict(), 400, 13,
     "the frame lays out no pixels at 285 dpi, the resolution metering reads it at"),
], ids=["scan-neither", "scan-no-pixels", "scan-no-lines", "scan-metering", "meter_frame"])
def test_a_frame_too_small_to_lay_out_is_refused_before_anything_is_sent(testing, ls50, session, method, kwargs,
                                                                         length, width, message):
    frame = session.discover_frames().frames[0]
    top, left = frame[0], frame[1]
    testing.clear_received(ls50)
    with pytest.raises(ValueError) as raised:
        getattr(session, method)((top, left, top + length, left + width), **kwargs)
    assert str(raised.value) == message
    assert raised.value.__notes__ == ["while processing 'frame'"]
    assert testing.received(ls50) == []
    assert not testing.scanning(ls50)
    assert session.scan_frame(small(frame), dpi=300, **QUICK).complete is True


# The LS-8000's pitches are divisors of its line gap of 8: every resolution up
# to 500 dpi is scanned 8 optical steps a pixel, at 500 dpi; 501 takes 4
# steps, 1000 dpi. The result says what the planes are at.
@pytest.mark.parametrize("dpi, delivered", [(100, 500), (201, 500), (250, 500), (500, 500), (501, 1000)])
def test_the_result_is_at_the_resolution_the_pass_delivered(testing, dpi, delivered):
    with kestro.Session(attach(testing, "LS-8000")) as s:
        top, left, _, _ = s.discover_frames().frames[0]
        r = s.scan_frame((top, left, top + 480, left + 800), dpi=dpi, **QUICK)
    steps = 4000 // delivered
    assert (r.dpi, r.rows, r.cols) == (delivered, 800 // steps, 480 // steps)
    assert {a.shape for a in r.colors.values()} == {(r.rows, r.cols)}


def test_a_pass_the_unit_cannot_hand_out_is_stopped(testing):
    # At 4000 dpi the LS-8000 reads a line of one window, 8600 x 2 bytes over
    # a frame's width, in one record: more than the 16384 bytes at once this
    # one says it transfers. The scan SCAN started is stopped, so the session
    # goes on.
    location = attach(testing, "LS-8000")
    testing.set_largest_transfer(location, 16384)
    with kestro.Session(location) as s:
        frame = s.discover_frames().frames[0]
        top, left, _, right = frame
        with pytest.raises(kestro.UnsupportedError) as raised:
            s.scan_frame((top, left, top + 48, right), **QUICK)
        assert raised.value.op == "image read"
        assert str(raised.value).endswith(
            "this unit reads in units of 17200 bytes, and no more than 16384 can be transferred at once")
        assert not testing.scanning(location)
        assert s.scan_frame(small(frame), dpi=500, **QUICK).complete is True


def test_the_ls9000_scans_a_frame_wide_with_infrared_at_its_optical_resolution(testing):
    location = attach(testing, "LS-9000")
    with kestro.Session(location) as s:
        top, left, _, right = s.discover_frames().frames[0]
        r = s.scan_frame((top, left, top + 64, right), infrared=True, **QUICK)
    assert (r.dpi, r.rows, r.cols, r.complete) == (4000, right - left, 64, True)
    assert r.ir is not None and r.ir.shape == (r.rows, r.cols)


@pytest.mark.parametrize("method, args", [
    ("scan_frame", dict(dpi=300)), ("meter_frame", dict()), ("discover_frames", None),
])
def test_a_progress_answering_false_cancels(testing, ls50, session, method, args):
    frame = session.discover_frames().frames[0]
    reports = []

    def stop(*report):
        reports.append(report)
        return False

    call = getattr(session, method)
    with pytest.raises(kestro.ScanCancelled, match="^scan cancelled$"):
        call(progress=stop) if args is None else call(frame, progress=stop, **args)
    assert len(reports) == 1 and not testing.scanning(ls50)
    assert session.focus_frame(frame, "hold") == ("skipped", testing.lens(ls50))


# ---- results ---------------------------------------------------------------------------

def test_arrays_are_shared_and_outlive_their_result(ls50):
    with kestro.Session(ls50) as s:
        frame = s.discover_frames().frames[0]
        r = s.scan_frame(frame, dpi=300, infrared=True, **QUICK)
    first, second = r.colors, r.colors
    assert first is not second
    assert all(first[name] is second[name] for name in first)
    assert r.ir is r.ir
    assert r.exposures is not r.exposures and r.exposures == r.exposures
    # No copy: the samples belong to the holder at the end of the array's
    # base chain, not to the array.
    red = first["red"]
    assert not red.flags.owndata and red.flags.writeable and red.flags.c_contiguous
    red[0, 0] = 12345
    assert second["red"][0, 0] == 12345

    expected = {name: a.copy() for name, a in first.items()}
    ir, ir_copy = r.ir, r.ir.copy()
    held = weakref.ref(r.ir)
    del r, first, second, red
    gc.collect()
    assert held() is ir
    big = [np.full(ir.shape, 7, dtype=np.uint16) for _ in range(8)]  # reuse any freed memory
    np.testing.assert_array_equal(ir, ir_copy)
    assert expected["red"][0, 0] == 12345 and big[0][0, 0] == 7
    del ir
    gc.collect()
    assert held() is None


def test_no_reference_or_memory_leak_over_many_scans(testing, ls50):
    def rss_kib():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4

    with kestro.Session(ls50) as s:
        frame = small(s.discover_frames().frames[0], 120)

        def scan():
            r = s.scan_frame(frame, dpi=4000, infrared=True, **QUICK)
            return weakref.ref(r.colors["red"]), weakref.ref(r.ir), r.rows * r.cols

        for _ in range(50):
            scan()
        testing.clear_received(ls50)
        gc.collect()
        before = rss_kib()
        for i in range(1000):
            red, ir, samples = scan()
            assert red() is None and ir() is None
            if i % 100 == 99:
                testing.clear_received(ls50)  # the unit's own record of every command
        gc.collect()
        grown = rss_kib() - before
    # Four planes of 16-bit samples a scan: keeping even one plane of each
    # scan would grow by some 1000 * 2 * samples bytes.
    assert samples > 10000
    assert grown * 1024 < min(2 << 20, 1000 * 2 * samples / 10)


@pytest.mark.parametrize("code, name", [
    (0, "default"), (1, "red"), (2, "green"), (3, "blue"), (4, "neutralgray"), (9, "infrared"),
    (5, "other(5)"), (7, "other(7)"), (255, "other(255)"),
])
def test_channel_key_names(testing, code, name):
    assert testing.channel_key_name(code) == name


def test_a_plane_becomes_an_array_row_by_row_over_its_own_samples(testing):
    a = testing.plane_array(6, 2, 3)
    assert a.dtype == np.uint16 and a.shape == (2, 3) and a.tolist() == [[0, 1, 2], [3, 4, 5]]
    assert not a.flags.owndata and a.base.shape == (6,) and type(a.base.base).__name__ == "PyCapsule"
    assert testing.plane_array(0, 0, 5).shape == (0, 5)


@pytest.mark.parametrize("length, rows, cols", [(5, 2, 3), (7, 2, 3), (0, 1, 1), (6, 3, 3)])
def test_a_plane_of_the_wrong_length_is_an_internal_fault(testing, length, rows, cols):
    with pytest.raises(BaseException) as raised:
        testing.plane_array(length, rows, cols)
    assert type(raised.value).__name__ == "InternalFault"
    assert str(raised.value) == "plane is rows * cols long"


# ---- discovery ---------------------------------------------------------------------------

@pytest.mark.parametrize("model, framing", [
    ("LS-8000", "published"), ("LS-9000", "thumbnail"), ("LS-50", "perforation"), ("LS-40", "address"),
])
def test_discovery_by_each_framing_mechanism(testing, model, framing):
    location = attach(testing, model)
    with kestro.Session(location) as s:
        assert s.capabilities.framing == framing
        progress = Reports()
        d = s.discover_frames(progress=progress)
        if d.thumbnail is not None:
            # A frame found by its thumbnail scans like any other.
            assert s.scan_frame(small(d.frames[0]), dpi=500, **QUICK).complete is True
    frames = d.frames
    assert frames and frames is not d.frames and frames == d.frames
    assert all(type(f) is tuple and len(f) == 4 and all(type(v) is int for v in f) for f in frames)
    assert all(top < bottom and left < right for top, left, bottom, right in frames)
    thumbnail = framing in ("thumbnail", "perforation")
    assert (d.thumbnail is not None) is thumbnail
    if not thumbnail:
        assert (d.addresses_per_column, d.contrast, d.thumbnail_complete, d.thumbnail_blocks) == (None,) * 4
        assert progress.reports == []
        return
    assert set(d.thumbnail) == {"red", "green", "blue"}
    arrays = list(d.thumbnail.values())
    assert all(a.dtype == np.uint16 and a.shape == arrays[0].shape for a in arrays)
    assert all(d.thumbnail[name] is a for name, a in zip(d.thumbnail, arrays))
    assert d.thumbnail_complete is True and d.thumbnail_blocks == arrays[0].shape[1]
    assert type(d.addresses_per_column) is float and d.addresses_per_column > 1
    assert type(d.contrast) is float
    assert {stage for stage, _ in progress.stages()} == {"discover"}


@pytest.mark.parametrize("model", ["LS-50", "LS-9000"])
def test_a_thumbnail_without_frames_has_no_contrast(testing, model):
    location = testing.attach(model, LINK[model], film={"frames": 0})
    with kestro.Session(location) as s:
        d = s.discover_frames()
    assert d.frames == [] and d.contrast is None
    assert set(d.thumbnail) == {"red", "green", "blue"}
    assert d.thumbnail_complete is True and type(d.thumbnail_blocks) is int
    assert type(d.addresses_per_column) is float


def test_other_threads_run_while_a_frame_scans(testing, ls50, session):
    frame = session.discover_frames().frames[0]
    testing.set_link_rate(ls50, 1_000_000)  # the pass, some 830 kB, takes most of a second
    ticks, done = [], threading.Event()

    def count():
        while not done.is_set():
            ticks.append(1)
            done.wait(0.01)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        start = len(ticks)
        session.scan_frame(frame, dpi=300, **QUICK)
        during = len(ticks) - start
    finally:
        done.set()
        counter.join()
    assert during > 20


# ---- a whole frame on every model ----------------------------------------------------

# Only a frame given: the unit's optical resolution, its CCD read the way the
# recipe's rule chooses, metering and autofocus. The frame keeps its width,
# which sizes what the unit hands out at once, and is cut short along the
# strip (192 lines: whole line blocks of every model) to keep the pass small.
@pytest.mark.parametrize("model", list(LINK))
def test_every_model_scans_a_discovered_frame_with_the_defaults(testing, model):
    location = attach(testing, model)
    with kestro.Session(location) as s:
        optical = s.capabilities.optical_dpi
        found = s.discover_frames(format="135" if model in ("LS-40", "LS-4000") else None)
        top, left, _, right = found.frames[0]
        r = s.scan_frame((top, left, top + 192, right))
    assert (r.dpi, r.rows, r.cols, r.complete) == (optical, right - left, 192, True)
    assert r.focused == "focused" and set(r.exposures) == set(r.colors)


@pytest.mark.parametrize("model", list(LINK))
def test_discover_meter_focus_scan_and_clean_a_frame_on_every_model(testing, model):
    location = attach(testing, model)
    with kestro.Session(location) as s:
        caps = s.capabilities
        found = s.discover_frames(format="135" if model in ("LS-40", "LS-4000") else None)
        assert found.frames
        frame = found.frames[0]
        dpi = 300  # a pitch that does not divide the LS-9000's line gap
        metered = s.meter_frame(frame, infrared=True, lock_white_balance=False, progress=Reports())
        assert set(metered) >= {"infrared"} and all(type(v) is int for v in metered.values())
        focused = s.focus_frame(frame, focus=(0.5, 0.5))
        assert focused[0] in ("focused", "not_reached")
        reports = Reports()
        result = s.scan_frame(frame, dpi=dpi, samples=caps.max_samples, superfine=False, infrared=True,
                              clean=True, lock_white_balance=False, exposures=metered, focus="hold",
                              progress=reports)
    assert result.complete is True
    assert result.exposures == metered
    assert result.cleaned is not None and result.cleaned >= 0
    assert result.ir is not None and result.ir.shape == (result.rows, result.cols)
    assert all(a.dtype == np.uint16 and a.shape == (result.rows, result.cols) for a in result.colors.values())
    assert {stage for stage, _ in reports.stages()} == {"scan"}
