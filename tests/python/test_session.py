import pytest

import kestro

RESERVE, RELEASE, MODE_SELECT, SET_OPERATION, GET_PARAMETER = 0x16, 0x17, 0x15, 0xE0, 0xE1
AUTOFOCUS, COLOR_AUTOFOCUS, FOCUS_MOVE = 0xA0, 0xA1, 0xC1

# From the units' pages: each unit's lens range (0 to `focus_max`), a point
# inside its axes, whether it takes film in with LOAD (the LS-8000 and LS-9000
# take their holders in whole) and whether it offers RESERVE UNIT (the LS-40
# does not). USB units are the LS-40, LS-50 and LS-5000; the others are
# reached through the pass-through.
EVERY_MODEL = [
    dict(model="LS-40", link="usb", lens=600, point=(60, 13000), loads=True, reserves=False),
    dict(model="LS-50", link="usb", lens=600, point=(40, 18000), loads=True, reserves=True),
    dict(model="LS-5000", link="usb", lens=900, point=(0, 2000), loads=True, reserves=True),
    dict(model="LS-4000", link="scsi", lens=900, point=(80, 0), loads=True, reserves=True),
    dict(model="LS-8000", link="scsi", lens=1200, point=(100, 14000), loads=False, reserves=True),
    dict(model="LS-9000", link="scsi", lens=1800, point=(100, 46000), loads=False, reserves=True),
]


def opcodes(testing, location):
    return [cdb[0] for cdb in testing.received(location)]


def set_operations(testing, location):
    """The operation code of every set-operation command received."""
    return [cdb[2] for cdb in testing.received(location) if cdb[0] == SET_OPERATION]


@pytest.fixture
def ls50(testing):
    location = testing.attach("LS-50", ports=(2,))
    assert location == "usb:1-2"
    return location


@pytest.mark.parametrize("unit", EVERY_MODEL, ids=[f"{u['model']} on {u['link']}" for u in EVERY_MODEL])
def test_the_unit_operations_reach_the_unit(testing, unit):
    location = testing.attach(unit["model"], unit["link"], ports=(2,))
    testing.set_focus_peak(location, 700)
    with kestro.Session(location) as s:
        assert s.media_loaded() is True
        assert s.load() is unit["loads"]
        assert s.stage() is None
        testing.clear_received(location)
        assert s.autofocus(*unit["point"]) is None
        assert set_operations(testing, location) == [AUTOFOCUS]
        assert s.focus_position() == 700
        assert s.focus_to(unit["lens"]) is None
        assert testing.lens(location) == unit["lens"]
        assert s.focus_position() == unit["lens"]
        assert s.eject() is True
        assert s.media_loaded() is False
        assert testing.reserved(location) is unit["reserves"]
    assert (opcodes(testing, location)[-1] == RELEASE) is unit["reserves"]
    assert not testing.reserved(location)


def test_loading_what_the_adapter_holds(testing):
    location = testing.attach("LS-50", media="inserted")
    with kestro.Session(location) as s:
        assert s.media_loaded() is False
        assert s.load() is True
        assert s.media_loaded() is True
        assert s.eject() is True
        # The strip went out and the adapter is empty: nothing to take in,
        # nothing to give back.
        assert s.load() is False
        assert s.eject() is True


def test_autofocus_channel(testing):
    location = testing.attach("LS-8000", "scsi")
    with kestro.Session(location) as s:
        testing.clear_received(location)
        s.autofocus(100, 14000)
        s.autofocus(100, 14000, color=None)
        s.autofocus(x=100, y=14000, color=2)
        assert set_operations(testing, location) == [AUTOFOCUS, AUTOFOCUS, COLOR_AUTOFOCUS]


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "position, lens",
    [(True, 1), (0, 0), (1000, 1000), (Index(321), 321)],
)
def test_focus_to_takes_ints_and_what_has_index(testing, ls50, position, lens):
    with kestro.Session(ls50) as s:
        s.focus_to(position=position)
        assert testing.lens(ls50) == lens


@pytest.mark.parametrize(
    "call, error, parameter",
    [
        (lambda s: s.focus_to(-1), OverflowError, "position"),
        (lambda s: s.focus_to(65536), OverflowError, "position"),
        (lambda s: s.focus_to("x"), TypeError, "position"),
        (lambda s: s.focus_to(600.0), TypeError, "position"),
        (lambda s: s.autofocus(2**32, 0), OverflowError, "x"),
        (lambda s: s.autofocus(0, -1), OverflowError, "y"),
        (lambda s: s.autofocus(0, None), TypeError, "y"),
        (lambda s: s.autofocus(0, 0, color=256), OverflowError, "color"),
        (lambda s: s.autofocus(0, 0, color=-1), OverflowError, "color"),
        (lambda s: s.autofocus(0, 0, color="red"), TypeError, "color"),
    ],
)
def test_argument_errors_name_the_argument_and_send_nothing(testing, ls50, call, error, parameter):
    with kestro.Session(ls50) as s:
        testing.clear_received(ls50)
        with pytest.raises(error) as info:
            call(s)
        assert info.value.__notes__ == [f"while processing '{parameter}'"]
        assert testing.received(ls50) == []


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.focus_to(),
        lambda s: s.focus_to(1, 2),
        lambda s: s.focus_to(place=1),
        lambda s: s.autofocus(1),
        lambda s: s.media_loaded(1),
        lambda s: s.__exit__(exc=None),
    ],
)
def test_the_interpreters_own_argument_errors(testing, ls50, call):
    with kestro.Session(ls50) as s:
        with pytest.raises(TypeError):
            call(s)


# Library errors cross as the exception error_into_pyerr maps them to; the
# session stays open and usable after each.
@pytest.mark.parametrize(
    "media, fault, call, error, message",
    [
        (None, None, lambda s: s.focus_to(1001), kestro.UnsupportedError,
         "focus position: 1001 is outside 0 to 1000"),
        (None, None, lambda s: s.autofocus(81, 0), kestro.UnsupportedError,
         "autofocus address: X 81 is outside 0 to 80"),
        (None, None, lambda s: s.autofocus(40, 0, color=2), kestro.UnsupportedError,
         "execute operation: this unit does not offer ColorAutoFocus"),
        (None, (bytes([SET_OPERATION, 0, AUTOFOCUS]), "mechanical", dict(diagnostic=(1, 0x61, 2))),
         lambda s: s.autofocus(40, 0), kestro.ScannerError,
         "scanner fault: autofocus did not reach focus (Some(01h-61h-02h"),
        (None, (SET_OPERATION, "reject", dict(sense=(5, 0x26, 0))), lambda s: s.focus_to(500),
         kestro.ScannerError, "scanner rejected the command: invalid field in parameter list (Some(05h-26h-00h"),
        ("empty", None, lambda s: s.autofocus(40, 0), kestro.MediaError, "No film or holder is loaded"),
    ],
)
def test_library_errors_cross_mapped(testing, media, fault, call, error, message):
    location = testing.attach("LS-50", media=media)
    with kestro.Session(location) as s:
        if fault:
            match, action, details = fault
            testing.add_fault(location, match, action, **details)
        with pytest.raises(kestro.ScannerError) as info:
            call(s)
        assert type(info.value) is error
        assert str(info.value).startswith(message)
        assert s.focus_position() == testing.lens(location)
    if error is kestro.UnsupportedError:
        op, reason = message.split(": ", 1)
        assert (info.value.op, info.value.reason) == (op, reason)


@pytest.mark.parametrize(
    "action, details",
    [
        ("not_ready", dict(count=3)),
        ("busy", {}),
        ("unit_attention", dict(media="loaded")),
        ("cooperation", dict(code=1, record=bytes(8))),
    ],
)
def test_what_the_library_rides_out_does_not_reach_python(testing, ls50, action, details):
    with kestro.Session(ls50) as s:
        s.focus_to(250)
        testing.add_fault(ls50, GET_PARAMETER, action, **details)
        assert s.focus_position() == 250


def test_a_unit_that_stops_answering_is_a_transport_error(testing):
    location = testing.attach("LS-8000", "scsi", clock="virtual")
    with kestro.Session(location) as s:
        testing.add_fault(location, GET_PARAMETER, "no_answer")
        with pytest.raises(kestro.TransportError):
            s.focus_position()
        assert s.focus_position() == testing.lens(location)


# ---- making and ending a session ----------------------------------------------


def test_a_device_opens_and_stays_a_plain_value(testing, ls50):
    (device,) = kestro.list_devices()
    s = kestro.Session.open(device=device)
    assert isinstance(s, kestro.Session) and s.media_loaded() is True
    s.close()
    assert (device.location, device.name) == ("usb:1-2", "Nikon LS-50 ED")
    with kestro.Session.open(device) as again:
        assert again.focus_position() == testing.lens(ls50)


@pytest.mark.parametrize("device", [42, "usb:1-2", None])
def test_open_takes_only_a_device(testing, ls50, device):
    with pytest.raises(TypeError) as info:
        kestro.Session.open(device)
    assert info.value.__notes__ == ["while processing 'device'"]
    assert testing.received(ls50) == []


def test_location_must_be_text(testing, ls50):
    with pytest.raises(TypeError) as info:
        kestro.Session(12)
    assert info.value.__notes__ == ["while processing 'location'"]
    assert testing.received(ls50) == []


def test_a_location_must_name_exactly_one_unit(testing, ls50):
    with pytest.raises(kestro.DeviceNotFound, match="^no scanner matched$"):
        kestro.Session("usb:1-3")
    testing.attach("LS-50", ports=(2,))  # a second unit answering to the same place
    with pytest.raises(kestro.DeviceNotFound, match=r"^more than one scanner matched: usb:1-2, usb:1-2$"):
        kestro.Session("USB:1-2")
    assert RESERVE not in opcodes(testing, ls50)


LINKS = [("LS-50", "usb"), ("LS-4000", "scsi")]


@pytest.mark.parametrize("model, link", LINKS)
def test_a_unit_another_host_holds(testing, model, link):
    location = testing.attach(model, link)
    testing.reserve(location, 1)
    with pytest.raises(kestro.DeviceBusy, match="^another initiator holds the scanner$"):
        kestro.Session(location)
    assert testing.reserved(location)  # still the other host's
    assert RELEASE not in opcodes(testing, location)


@pytest.mark.parametrize("model, link", LINKS)
def test_a_unit_this_process_holds_is_busy_and_stays_held(testing, model, link):
    location = testing.attach(model, link, media="loaded")
    first = kestro.Session(location)
    sent = len(testing.received(location))
    device = next(d for d in kestro.list_devices() if d.location == location)
    assert device.name.endswith("(in use)")
    for second in (lambda: kestro.Session(location), lambda: kestro.Session.open(device),
                   lambda: kestro.Session(location.upper())):
        with pytest.raises(kestro.DeviceBusy, match="^another session of this process holds the scanner$"):
            second()
    # Nothing of the listing or of the refused opens reached the unit, and the
    # first session's reservation is untouched.
    assert len(testing.received(location)) == sent
    assert testing.reserved(location)
    assert first.media_loaded() is True
    first.close()
    assert opcodes(testing, location).count(RELEASE) == 1
    with kestro.Session(location) as again:
        assert again.media_loaded() is True


def test_a_failed_construction_releases_what_it_reserved(testing, ls50):
    testing.add_fault(ls50, MODE_SELECT, "reject")
    with pytest.raises(kestro.ScannerError, match="^scanner rejected the command"):
        kestro.Session(ls50)
    sent = opcodes(testing, ls50)
    assert sent.index(RESERVE) < sent.index(MODE_SELECT) < sent.index(RELEASE) == len(sent) - 1
    assert not testing.reserved(ls50)
    # Nothing is left held: the unit opens again.
    with kestro.Session(ls50) as s:
        assert s.media_loaded() is True


def test_a_with_block_that_raises_releases_the_unit_and_the_exception_propagates(testing, ls50):
    failure = KeyError("from inside the block")
    with pytest.raises(KeyError) as info:
        with kestro.Session(ls50) as s:
            raise failure
    assert info.value is failure
    assert opcodes(testing, ls50)[-1] == RELEASE
    with pytest.raises(kestro.ScannerError, match="^session is closed$"):
        s.focus_position()


def test_close_and_exit(testing, ls50):
    s = kestro.Session(ls50)
    assert s.__enter__() is s
    assert s.close() is None
    sent = testing.received(ls50)
    assert sent[-1][0] == RELEASE
    assert s.close() is None
    assert s.__exit__() is None
    assert s.__exit__(KeyError, KeyError("x"), None) is None
    assert s.__enter__() is s
    assert testing.received(ls50) == sent


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.media_loaded(),
        lambda s: s.load(),
        lambda s: s.eject(),
        lambda s: s.stage(),
        lambda s: s.focus_position(),
        lambda s: s.focus_to(10),
        lambda s: s.autofocus(40, 0),
    ],
)
def test_a_closed_session_refuses_every_unit_method(testing, ls50, call):
    s = kestro.Session(ls50)
    s.close()
    sent = testing.received(ls50)
    with pytest.raises(kestro.ScannerError) as info:
        call(s)
    assert type(info.value) is kestro.ScannerError
    assert str(info.value) == "session is closed"
    assert testing.received(ls50) == sent


def test_a_session_dropped_unclosed_releases_the_unit(testing, ls50):
    s = kestro.Session(ls50)
    assert s.focus_position() == testing.lens(ls50)
    del s
    assert opcodes(testing, ls50)[-1] == RELEASE
    assert not testing.reserved(ls50)


def test_a_fault_inside_the_lock_poisons_the_session(testing, ls50):
    s = kestro.Session(ls50)
    with pytest.raises(BaseException) as info:
        testing.break_session(s, "a plane of the wrong length")
    assert type(info.value).__name__ == "InternalFault"
    assert str(info.value) == "a plane of the wrong length"
    for call in (s.media_loaded, s.focus_position, lambda: s.focus_to(5), s.close, s.__exit__):
        with pytest.raises(BaseException) as info:
            call()
        assert type(info.value).__name__ == "InternalFault"
        assert str(info.value).startswith("not poisoned")
    assert s.__enter__() is s
    assert RELEASE not in opcodes(testing, ls50)
    # Only collection releases the unit.
    del s, call
    assert opcodes(testing, ls50)[-1] == RELEASE


def test_the_class(testing):
    assert kestro.Session.__module__ == "kestro" and kestro.Session.__name__ == "Session"
    assert kestro.Session.__doc__ == "An open, exclusive hold of a scanner"
    assert kestro.Session.__text_signature__ == "(location)"
    documented = {
        "open": ("(device)", "Start a session against `device`"),
        "media_loaded": ("($self)", "Whether a holder is loaded"),
        "load": ("($self)", "Take in whatever the adapter has waiting, answering whether anything came"),
        "eject": ("($self)", "Give back whatever is loaded, answering whether the unit did anything"),
        "stage": ("($self)", "Put the unit in the state a scan expects"),
        "focus_position": ("($self)", "The current lens position, in the units that `focus_to` uses"),
        "focus_to": ("($self, position)",
                     "Move the lens to `position`. The position must be in\n`Capabilities.focus_range`"),
        "autofocus": ("($self, x, y, color=None)",
                      "Autofocus on the point `(x, y)`, in frame addresses\n\n"
                      "The point must be in one of the unit's frames. `color` selects the\n"
                      "channel to focus on. Not all units can focus on one channel. If the unit\n"
                      "does not reach focus, this raises `ScannerError`. `focus_frame` does not\n"
                      "raise in that case"),
        "close": ("($self)", "Drop the hold on the scanner. A closed session refuses every other method"),
        "__enter__": ("($self)", None),
        "__exit__": ("($self, *_args)", None),
    }
    for name, (signature, doc) in documented.items():
        member = getattr(kestro.Session, name)
        assert (member.__text_signature__, member.__doc__) == (signature, doc), name
    assert isinstance(kestro.Session.__dict__["open"], staticmethod)
    methods = [name for name in kestro.Session.__dict__ if name in documented]
    assert methods == ["open", "media_loaded", "stage", "eject", "load", "autofocus", "focus_to",
                       "focus_position", "close", "__enter__", "__exit__"]
