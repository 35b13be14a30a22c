import threading
import time

import pytest

import kestro

INQUIRY = 0x12


def listing():
    return [(d.location, d.name) for d in kestro.list_devices()]


def test_emulated_units_are_listed_with_names_and_locations(testing):
    assert testing.attach("LS-50", bus="3", ports=(1, 4)) == "usb:3-1.4"
    testing.attach("LS-50", bus="3", ports=(2,), opens=False)
    testing.attach("LS-5000", bus="3", ports=(3,), answers=False)
    testing.attach("LS-40", bus="1", ports=(1,))
    assert testing.attach("LS-4000", "scsi") == "\\\\.\\Scanner0"
    assert listing() == [
        ("usb:3-1.4", "Nikon LS-50 ED"),
        ("usb:3-2", "LS-50 (in use)"),
        ("usb:3-3", "LS-5000 (no answer)"),
        ("usb:1-1", "Nikon LS-40 ED"),
        ("\\\\.\\Scanner0", "Nikon LS-4000 ED"),
    ]


def test_pass_through_skips_non_scanners_and_stops_at_a_missing_port(testing):
    testing.attach("LS-8000", "scsi", device_type=3)  # Scanner0: a processor, skipped
    testing.attach("LS-9000", "scsi")                 # Scanner1
    testing.attach("LS-4000", "scsi", opens=False)    # Scanner2: does not open, ends the list
    testing.attach("LS-8000", "scsi")                 # Scanner3: never reached
    assert listing() == [("\\\\.\\Scanner1", "Nikon LS-9000 ED")]


@pytest.mark.parametrize(
    "model, link, listed",
    [
        ("LS-50", "usb", [("usb:1-1", "Nikon LS-50 ED"), ("usb:1-2", "LS-50 (no answer)")]),
        # A port whose unit says nothing is not known to hold a scanner.
        ("LS-4000", "scsi", [("\\\\.\\Scanner0", "Nikon LS-4000 ED")]),
    ],
)
def test_other_threads_run_while_a_silent_unit_holds_a_listing_up(testing, model, link, listed):
    _, silent = (testing.attach(model, link, ports=(port,)) for port in (1, 2))  # ports: USB only
    testing.add_fault(silent, INQUIRY, "no_answer", count=0)
    longest_pause = 0.0
    done = threading.Event()

    def tick():
        nonlocal longest_pause
        last = time.monotonic()
        while not done.is_set():
            now = time.monotonic()
            longest_pause = max(longest_pause, now - last)
            last = now

    ticker = threading.Thread(target=tick, daemon=True)
    ticker.start()
    started = time.monotonic()
    try:
        assert listing() == listed
    finally:
        took = time.monotonic() - started
        done.set()
        ticker.join(10)
    # The silent unit held the listing up for its INQUIRY's whole time-out
    # (5 s on USB, 10 s on the pass-through), and the other thread ran on.
    assert took > 4.0
    assert longest_pause < 1.0, longest_pause


def test_device_is_a_plain_value(testing):
    testing.attach("LS-9000", "scsi")
    (device,) = kestro.list_devices()
    assert repr(device) == 'Device("\\\\\\\\.\\\\Scanner0")'
    testing.detach_all()
    # Still readable once its unit is gone.
    assert device.location == "\\\\.\\Scanner0"
    assert device.name == "Nikon LS-9000 ED"
    with pytest.raises(AttributeError):
        device.location = "usb:1-1"


def test_attach_refuses_what_cannot_exist(testing):
    with pytest.raises(ValueError):
        testing.attach("LS-4000", "usb")
    with pytest.raises(ValueError):
        testing.attach("LS-60")
    with pytest.raises(ValueError):
        testing.attach("LS-50", "firewire")


@pytest.mark.parametrize(
    "bus, shown",
    [
        ("\0", "\\0"),
        ("\t\r\n", "\\t\\r\\n"),
        ("\x01\x1b\x1f", "\\u{1}\\u{1b}\\u{1f}"),  # C0
        ("\x7f", "\\u{7f}"),  # DEL
        ("\x80\x85\x9f", "\\u{80}\\u{85}\\u{9f}"),  # C1, two bytes each in UTF-8
        ('"\\', '\\"\\\\'),
        ("\xa0\u00e9\u20ac\U0001f600'", "\xa0\u00e9\u20ac\U0001f600'"),  # not controls: kept
    ],
)
def test_repr_escapes_control_characters(testing, bus, shown):
    testing.attach("LS-50", bus=bus, ports=(2,))
    (device,) = kestro.list_devices()
    assert device.location == f"usb:{bus}-2"
    assert repr(device) == f'Device("usb:{shown}-2")'
