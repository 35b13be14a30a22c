"""Data pages a session reads before its passes, met end to end: a channel's
start-up exposure, which metering starts from, and the CCD curves, which
correct a scan that reads several CCD rows at once. A read that fails once
changes nothing the caller gets; one that keeps failing raises, rather than
answering exposures metered from nothing or a scan whose rows were left
uncorrected."""
import numpy as np
import pytest

import kestro

STARTUP_EXPOSURE_READ = bytes([0x28, 0x00, 0x8C])
CCD_DATA_READ = bytes([0x28, 0x00, 0x91])
QUICK = dict(dpi=500, exposures={}, focus="hold")  # only the pass


def small(frame, size=300):
    top, left, _, _ = frame
    return (top, left, top + size, left + size)


@pytest.mark.parametrize("link", ["usb", "scsi"])
def test_metering_never_starts_from_an_exposure_it_could_not_read(testing, link):
    location = testing.attach("LS-50", link)
    with kestro.Session(location) as s:
        frame = s.discover_frames().frames[0]
        clean = s.meter_frame(frame)
        # The green channel's start-up exposure (its page header is the third
        # such READ) is refused once: read again, it meters as before.
        testing.add_fault(location, STARTUP_EXPOSURE_READ, "reject", nth=3)
        assert s.meter_frame(frame) == clean
        # Refused twice: no metering at all, and no pass started.
        testing.clear_received(location)
        testing.add_fault(location, STARTUP_EXPOSURE_READ, "reject", nth=3, count=2)
        with pytest.raises(kestro.ScannerError, match="invalid field in CDB"):
            s.meter_frame(frame)
        assert 0x1B not in [cdb[0] for cdb in testing.received(location)]
        assert not testing.scanning(location)
        assert s.meter_frame(frame) == clean


def test_a_scan_is_never_answered_with_rows_left_uncorrected(testing):
    location = testing.attach("LS-8000", "scsi")
    with kestro.Session(location) as s:
        frame = small(s.discover_frames().frames[0])
        reference = s.scan_frame(frame, **QUICK)
    assert reference.complete

    # The open's read of the curves refused: the scan reads them again and
    # is the same as a session's that read them at open.
    testing.add_fault(location, CCD_DATA_READ, "reject")
    with kestro.Session(location) as s:
        again = s.scan_frame(frame, **QUICK)
    assert again.complete
    assert set(again.colors) == set(reference.colors)
    for name, plane in reference.colors.items():
        np.testing.assert_array_equal(again.colors[name], plane)

    # Never handed over: a scan that reads all rows at once raises, one that
    # reads a line at a time needs no curves.
    testing.add_fault(location, CCD_DATA_READ, "reject", count=0)
    with kestro.Session(location) as s:
        with pytest.raises(kestro.UnsupportedError, match="needs the unit's CCD curves, which could not be read") as raised:
            s.scan_frame(frame, **QUICK)
        assert raised.value.op == "ccd correction"
        assert not testing.scanning(location)
        assert s.scan_frame(frame, superfine=True, **QUICK).complete
