import pytest

import kestro


@pytest.mark.parametrize(
    "args, exc, message",
    [
        (("timeout", 30.0), kestro.TransportError, "timed out after 30s"),
        (("timeout", 0.1), kestro.TransportError, "timed out after 100ms"),
        (("io", "no phase after the command"), kestro.TransportError, "io error: no phase after the command"),
        (("busy",), kestro.DeviceBusy, "the scanner is busy"),
        (("reserved",), kestro.DeviceBusy, "another initiator holds the scanner"),
        (("media",), kestro.MediaError, "No film or holder is loaded"),
        (("not_found",), kestro.DeviceNotFound, "no such scanner"),
        (("cancelled",), kestro.ScanCancelled, "scan cancelled"),
        (("device",), kestro.ScannerError, "scanner fault: hardware error (None)"),
        (("unsupported", "clean", "needs the infrared pass"), kestro.UnsupportedError,
         "clean: needs the infrared pass"),
    ],
)
def test_each_kind_raises_its_exception(testing, args, exc, message):
    with pytest.raises(exc) as info:
        testing.raise_error(*args)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_unsupported_carries_op_and_reason(testing):
    with pytest.raises(kestro.UnsupportedError) as info:
        testing.raise_error("unsupported", "film format", "")
    assert info.value.op == "film format"
    assert info.value.reason == ""
    assert str(info.value) == "film format: "


def test_unsupported_made_by_hand_has_no_op_or_reason(testing):
    # The module's own carry strings; one a program makes itself carries None
    # for both, as the stub declares, rather than lacking them.
    made = kestro.UnsupportedError("x")
    assert (made.op, made.reason, str(made)) == (None, None, "x")
    with pytest.raises(kestro.UnsupportedError) as info:
        testing.raise_error("unsupported", "clean", "needs the infrared pass")
    assert (info.value.op, info.value.reason) == ("clean", "needs the infrared pass")
