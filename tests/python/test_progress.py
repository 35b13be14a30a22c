"""Progress reports: a Python object handed as `progress` is called after
every block of a pass with (stage, pass, received, total), only an answer of
False stops the pass, and nothing else it does (raise, answer something
else, not be callable at all) touches the scan. The pass here is the plain
pass of a frame, run through kestro._testing.scan_pass on an open Session the
way the Session's frame operations run theirs."""
import sys
import threading
import time
import weakref

import numpy as np
import pytest

import kestro

READ, SCAN, ABORT = 0x28, 0x1B, 0xC0
DPI = 500  # a small pass over the whole reach of the LS-50's axes: some 17 READs


@pytest.fixture
def unit(testing):
    return testing.attach("LS-50")


@pytest.fixture
def session(unit):
    with kestro.Session(unit) as s:
        yield s


def image_reads(testing, location):
    """The image READs (data type 0) the unit received since the last SCAN."""
    cdbs = testing.received(location)
    last_scan = max(i for i, cdb in enumerate(cdbs) if cdb[0] == SCAN)
    return [cdb for cdb in cdbs[last_scan:] if cdb[0] == READ and cdb[2] == 0x00]


def opcodes_after_scan(testing, location):
    cdbs = testing.received(location)
    last_scan = max(i for i, cdb in enumerate(cdbs) if cdb[0] == SCAN)
    return [cdb[0] for cdb in cdbs[last_scan + 1 :]]


class Recorder:
    """A progress callable that keeps every report and answers `answer`."""

    def __init__(self, answer=None):
        self.answer = answer
        self.reports = []
        self.threads = set()

    def __call__(self, *args, **kwargs):
        assert not kwargs
        self.reports.append(args)
        self.threads.add(threading.get_ident())
        return self.answer


class Falsy:
    def __bool__(self):
        return False


# Answers that are not False (a Python bool, or a NumPy boolean) never stop:
# not None, not 0, not an empty text, not an object that is false in an if.
GOES_ON = [None, True, np.True_, 0, 0.0, 1, "", "False", [], (), Falsy()]
STOPS = [False, np.False_, np.array([False])[0]]


@pytest.mark.parametrize("answer", GOES_ON, ids=repr)
def test_only_false_stops_a_pass(testing, unit, session, answer):
    progress = Recorder(answer)
    testing.clear_received(unit)
    result = kestro._testing.scan_pass(session, dpi=DPI, progress=progress)
    assert result["complete"] is True
    unit_pass = testing.unit_pass(unit, result["ids"])
    reads = image_reads(testing, unit)
    # One report per READ, on the caller's own thread: stage "scan" and pass
    # 0, the bytes so far rising READ by READ to the unit's whole pass.
    assert len(progress.reports) == len(reads) > 1
    assert progress.threads == {threading.get_ident()}
    assert {(stage, number, total) for stage, number, _, total in progress.reports} == {
        ("scan", 0, unit_pass["total"])
    }
    received = [r[2] for r in progress.reports]
    assert all(type(r) is int for r in received)
    assert received == sorted(set(received))
    assert received[-1] == unit_pass["total"]


@pytest.mark.parametrize("stop_at", [1, 3])
@pytest.mark.parametrize("answer", STOPS, ids=repr)
def test_false_cancels_the_pass_and_stops_the_scan(testing, unit, session, answer, stop_at):
    reports = []

    def progress(*args):
        reports.append(args)
        return answer if len(reports) == stop_at else True

    testing.clear_received(unit)
    with pytest.raises(kestro.ScanCancelled, match="^scan cancelled$") as raised:
        kestro._testing.scan_pass(session, dpi=DPI, progress=progress)
    assert isinstance(raised.value, kestro.ScannerError)
    # No report after the one that said stop, and the unit was told to stop
    # before the call returned.
    assert len(reports) == stop_at
    assert not testing.scanning(unit)
    assert ABORT in opcodes_after_scan(testing, unit)
    # The session is as usable as before.
    assert kestro._testing.scan_pass(session, dpi=DPI)["complete"] is True


def test_a_callable_that_raises_every_time_never_shows(testing, unit, session, capsys):
    calls = []

    def progress(*args):
        calls.append(args)
        raise KeyError("from the callable")

    result = kestro._testing.scan_pass(session, dpi=DPI, progress=progress)
    assert result["complete"] is True
    assert len(calls) == len(image_reads(testing, unit))
    assert sys.exc_info() == (None, None, None)
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("progress", [5, "not callable", object()], ids=repr)
def test_a_progress_that_cannot_be_called_changes_nothing(session, progress, capsys):
    quiet = kestro._testing.scan_pass(session, dpi=DPI)
    reported = kestro._testing.scan_pass(session, dpi=DPI, progress=progress)
    assert reported["complete"] is True
    assert reported["planes"] == quiet["planes"]
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("answer", [None, False], ids=["completed", "cancelled"])
def test_the_progress_object_is_released_when_the_call_returns(session, answer):
    progress = Recorder(answer)
    before = sys.getrefcount(progress)
    try:
        kestro._testing.scan_pass(session, dpi=DPI, progress=progress)
    except kestro.ScanCancelled:
        pass
    assert progress.reports
    assert sys.getrefcount(progress) == before
    gone = weakref.ref(progress)
    del progress
    assert gone() is None


def test_the_progress_object_is_released_when_the_pass_cannot_start(session):
    progress = Recorder()
    before = sys.getrefcount(progress)
    # A frame of length 0 has no windows: nothing is sent, nothing reported.
    with pytest.raises(kestro.UnsupportedError):
        kestro._testing.scan_pass(session, (5000, 0, 5000, 1000), dpi=DPI, progress=progress)
    assert progress.reports == []
    assert sys.getrefcount(progress) == before


def test_a_callable_calling_its_own_session_is_refused_not_stuck(session):
    outcomes = []

    def progress(*args):
        try:
            session.media_loaded()
        except kestro.ScannerError as e:
            outcomes.append(type(e))
        else:
            outcomes.append("ran")

    assert kestro._testing.scan_pass(session, dpi=DPI, progress=progress)["complete"] is True
    assert outcomes and set(outcomes) == {kestro.ScannerError}


def test_other_threads_run_while_the_pass_waits_between_reports(testing, unit, session):
    # Four READs of 0.4 s each: the caller waits for every block in turn.
    testing.set_link_rate(unit, 0, turnaround=0.4)
    count, longest_pause = 0, 0.0
    stop = threading.Event()

    def tick():
        nonlocal count, longest_pause
        last = time.monotonic()
        while not stop.is_set():
            count += 1
            now = time.monotonic()
            longest_pause = max(longest_pause, now - last)
            last = now

    ticker = threading.Thread(target=tick, daemon=True)
    seen = []
    ticker.start()
    try:
        started = time.monotonic()
        kestro._testing.scan_pass(session, (0, 0, 1400, 4000), dpi=DPI, progress=lambda *args: seen.append(count))
        took = time.monotonic() - started
    finally:
        stop.set()
        ticker.join()
    assert len(seen) == 4
    assert took >= 1.6
    assert all(later > earlier for earlier, later in zip(seen, seen[1:]))
    # Had the interpreter lock been kept from one report to the next, the
    # ticker would have stood still for a whole READ at a time.
    assert longest_pause < 0.2


def test_a_reference_dropped_without_the_lock_is_released_once_the_lock_is_back():
    progress = Recorder()
    before = sys.getrefcount(progress)
    kestro._testing.drop_without_lock(progress)
    assert sys.getrefcount(progress) == before
    gone = weakref.ref(progress)
    del progress
    assert gone() is None
