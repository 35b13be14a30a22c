"""Faults around a scan, scripted on emulated units and met through both links:
passes that deliver less or more than they promised, ILI answers, a ready
wait after SCAN that fails, a SET WINDOW the unit refuses and a scan an
earlier session left running. Each call answers a result equal to a clean
scan's, or raises one of the module's exceptions, and leaves the unit neither
scanning nor refusing what follows."""
import numpy as np
import pytest

import kestro

TEST_UNIT_READY, SET_WINDOW, SCAN = 0x00, 0x24, 0x1B
QUICK = dict(dpi=300, exposures={}, focus="hold")  # only the pass
LINKS = ["usb", "scsi"]


def small(frame, size=300):
    top, left, _, _ = frame
    return (top, left, top + size, left + size)


def opcodes(testing, location):
    return [cdb[0] for cdb in testing.received(location)]


@pytest.fixture(params=LINKS)
def ls50(request, testing):
    location = testing.attach("LS-50", request.param)
    with kestro.Session(location) as s:
        yield location, s, small(s.discover_frames().frames[0])


# ---- passes that deliver less, nothing, or more --------------------------------------

@pytest.mark.parametrize("faults, links", [
    (dict(end_after_records=0), LINKS),
    # Only the pass-through carries ILI; its count here is more than any READ.
    (dict(ili_on_read=1, ili_missing=0xFFFFFF), ["scsi"]),
])
def test_a_metering_pass_without_data_meters_nothing(testing, ls50, faults, links):
    location, s, frame = ls50
    if location.startswith("usb") and "usb" not in links:
        pytest.skip("a fault only the pass-through carries")
    testing.set_scan_faults(location, **faults)
    with pytest.raises(kestro.TransportError) as raised:
        s.meter_frame(frame)
    assert str(raised.value) == "io error: metering pass 1 delivered no image data"
    assert not testing.scanning(location)
    testing.set_scan_faults(location)
    assert set(s.meter_frame(frame)) == {"red", "green", "blue"}


def test_a_short_pass_keeps_what_it_delivered(testing, ls50):
    location, s, frame = ls50
    clean = s.scan_frame(frame, **QUICK)
    testing.set_scan_faults(location, end_after_records=10)
    short = s.scan_frame(frame, **QUICK)
    assert (short.complete, clean.complete) == (False, True)
    assert 0 < short.blocks < clean.blocks
    assert not testing.scanning(location)
    # A line a block: the columns delivered are the clean scan's, the rest zero.
    for name, plane in short.colors.items():
        np.testing.assert_array_equal(plane[:, :short.blocks], clean.colors[name][:, :short.blocks])
        assert not plane[:, short.blocks:].any()


def test_an_ili_answer_ends_the_pass(testing, ls50):
    location, s, frame = ls50
    testing.set_scan_faults(location, ili_on_read=1, ili_missing=1)
    if location.startswith("usb"):
        # The USB status block has no room for ILI: a refused READ.
        with pytest.raises(kestro.ScannerError):
            s.scan_frame(frame, **QUICK)
    else:
        assert s.scan_frame(frame, **QUICK).complete is False
    assert not testing.scanning(location)
    testing.set_scan_faults(location)
    assert s.scan_frame(frame, **QUICK).complete is True


def test_lines_past_the_pass_are_read_off(testing, ls50):
    location, s, frame = ls50
    clean = s.scan_frame(frame, **QUICK)
    testing.set_scan_faults(location, extra_lines=5)
    more = s.scan_frame(frame, **QUICK)
    assert more.complete is True and not testing.scanning(location)
    for name, plane in more.colors.items():
        np.testing.assert_array_equal(plane, clean.colors[name])


def test_an_abort_the_unit_ignores_is_not_needed_by_a_whole_pass(testing, ls50):
    location, s, frame = ls50
    testing.set_scan_faults(location, ignore_abort=True)
    assert s.scan_frame(frame, **QUICK).complete is True
    assert not testing.scanning(location)


# ---- stopping a pass cut short -----------------------------------------------------------

IMAGE_READ = bytes([0x28, 0, 0])  # data type 0: the image, not a data page
ABORT = 0xC0


@pytest.mark.parametrize("link", LINKS)
@pytest.mark.parametrize("model, stop_fault", [
    ("LS-40", "read_off_refused"),  # no ABORT: the read-off's first two READs refused
    ("LS-50", "abort_refused"),
    ("LS-50", "abort_ignored"),     # ABORT answered GOOD, the unit scans on
])
def test_a_pass_cut_short_is_stopped_whatever_the_stop_meets(testing, model, stop_fault, link):
    location = testing.attach(model, link)
    with kestro.Session(location) as s:
        frame = small(s.discover_frames().frames[0])
        # The pass's first READ is refused, which ends it.
        testing.add_fault(location, IMAGE_READ, "reject", count=3 if stop_fault == "read_off_refused" else 1,
                          sense=(4, 0x44, 0))
        if stop_fault == "abort_refused":
            testing.add_fault(location, ABORT, "reject", sense=(4, 0x44, 0))
        if stop_fault == "abort_ignored":
            testing.set_scan_faults(location, ignore_abort=True)
        with pytest.raises(kestro.ScannerError):
            s.scan_frame(frame, **QUICK)
        assert not testing.scanning(location)
        testing.set_scan_faults(location)
        assert s.scan_frame(frame, **QUICK).complete is True
    with kestro.Session(location) as s:
        assert s.scan_frame(frame, **QUICK).complete is True


@pytest.mark.parametrize("link", LINKS)
def test_an_open_reads_off_the_scan_an_earlier_session_left(testing, link):
    # The unit takes ABORT and scans on, and refuses the pass's READ, the
    # four of its read-off and the four of the read-off the close tries
    # before RELEASE: the session ends with the unit scanning. The next
    # session reads the pass off in whole lines, as the first left it.
    location = testing.attach("LS-50", link)
    with kestro.Session(location) as s:
        frame = small(s.discover_frames().frames[0])
        clean = s.scan_frame(frame, **QUICK)
        testing.set_scan_faults(location, ignore_abort=True)
        testing.add_fault(location, IMAGE_READ, "reject", count=9, sense=(4, 0x44, 0))
        with pytest.raises(kestro.ScannerError):
            s.scan_frame(frame, **QUICK)
    testing.set_scan_faults(location)
    assert testing.scanning(location)
    with kestro.Session(location) as s:
        assert not testing.scanning(location)
        again = s.scan_frame(frame, **QUICK)
    for name, plane in again.colors.items():
        np.testing.assert_array_equal(plane, clean.colors[name])


# ---- the start of a scan ---------------------------------------------------------------

@pytest.mark.parametrize("model, link", [("LS-50", "usb"), ("LS-50", "scsi"), ("LS-40", "usb"), ("LS-40", "scsi")])
@pytest.mark.parametrize("action, details", [
    ("reject", {}),
    ("unit_attention", dict(count=16)),
])
def test_a_ready_wait_that_fails_stops_the_scan(testing, model, link, action, details):
    location = testing.attach(model, link)
    with kestro.Session(location) as s:
        frame = small(s.discover_frames().frames[0])
        testing.clear_received(location)
        testing.add_fault(location, TEST_UNIT_READY, action, **details)
        with pytest.raises(kestro.ScannerError):
            s.scan_frame(frame, **QUICK)
        sent = opcodes(testing, location)
        assert SCAN in sent and sent.index(SCAN) < sent.index(TEST_UNIT_READY)
        assert not testing.scanning(location)
        assert s.scan_frame(frame, **QUICK).complete is True
    with kestro.Session(location):
        pass
    assert not testing.reserved(location)


@pytest.mark.parametrize("link", LINKS)
def test_a_set_window_the_unit_refuses_sends_no_scan(testing, link):
    location = testing.attach("LS-50", link)
    with kestro.Session(location) as s:
        frame = small(s.discover_frames().frames[0])
        clean = s.scan_frame(frame, **QUICK)
        testing.clear_received(location)
        testing.add_fault(location, SET_WINDOW, "reject", nth=3, sense=(5, 0x26, 0))
        with pytest.raises(kestro.ScannerError):
            s.scan_frame(frame, **QUICK)
        assert opcodes(testing, location).count(SET_WINDOW) == 3
        assert SCAN not in opcodes(testing, location)
        assert not testing.scanning(location)
        # A busy unit is asked again: every window is the one sent.
        testing.add_fault(location, SET_WINDOW, "busy", nth=3)
        busy = s.scan_frame(frame, **QUICK)
    for name, plane in busy.colors.items():
        np.testing.assert_array_equal(plane, clean.colors[name])


def test_a_cancelled_scan_waits_for_an_abort_the_unit_takes_late(testing, ls50):
    # The unit takes ABORT two seconds late: the stop after a cancelling
    # progress callable keeps the command's limits, so the ABORT is taken
    # and the scan ended.
    location, s, frame = ls50
    ABORT = 0xC0
    testing.add_fault(location, ABORT, "late", seconds=2)
    testing.clear_received(location)
    with pytest.raises(kestro.ScanCancelled):
        # Large enough that the pass is cancelled after its first block.
        s.scan_frame(small(frame, 1500), dpi=1000, exposures={}, focus="hold", progress=lambda *_: False)
    assert ABORT in opcodes(testing, location)
    assert not testing.scanning(location)
    assert s.scan_frame(frame, **QUICK).complete
