import pytest

import kestro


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
