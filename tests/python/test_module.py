import subprocess
import sys

import pytest

import kestro

NAMES = [
    "Device", "Capabilities", "Session", "ScanResult", "Discovery", "list_devices", "init_logging",
    "ScannerError", "TransientError", "TransportError", "DeviceBusy",
    "DeviceNotFound", "MediaError", "UnsupportedError", "ScanCancelled",
]


def test_all_lists_the_names_in_registration_order():
    assert kestro.__all__ == NAMES
    assert kestro.__doc__ == ""
    for name in NAMES:
        assert getattr(kestro, name).__module__ == "kestro"


def test_exception_hierarchy_and_docs():
    e = kestro
    assert issubclass(e.ScannerError, RuntimeError)
    for cls, base in [
        (e.TransientError, e.ScannerError), (e.TransportError, e.TransientError),
        (e.DeviceBusy, e.TransientError), (e.DeviceNotFound, e.ScannerError),
        (e.MediaError, e.ScannerError), (e.UnsupportedError, e.ScannerError),
        (e.ScanCancelled, e.ScannerError),
    ]:
        assert cls.__bases__ == (base,)
    assert not issubclass(e.MediaError, e.TransientError)
    assert e.TransientError.__doc__ == "Worth retrying"
    assert e.UnsupportedError.__doc__ == "This unit or adapter cannot do that. Carries `.op` and `.reason`"
    assert e.ScanCancelled.__doc__ == "A progress callback returned False"
    assert e.ScannerError.__doc__


def test_device_cannot_be_made_from_python():
    with pytest.raises(TypeError):
        kestro.Device()
    assert kestro.Device.__name__ == "Device"
    assert kestro.Device.__doc__ == "A scanner this library found, and can open"
    assert kestro.list_devices.__doc__ == "Every scanner this library thinks it can drive"
    assert kestro.list_devices.__text_signature__ == "()"
    assert kestro.init_logging.__text_signature__ == "(level=None)"


def test_release_build_lists_nothing_without_scanners():
    # A fresh interpreter: nothing attached, no real scanner on this machine.
    out = subprocess.run([sys.executable, "-c", "import kestro; print(kestro.list_devices())"],
                         capture_output=True, text=True, check=True)
    assert out.stdout == "[]\n"
    assert out.stderr == ""


def test_init_logging_argument_errors():
    with pytest.raises(TypeError):
        kestro.init_logging(3)
    with pytest.raises(TypeError):
        kestro.init_logging("info", "debug")
    with pytest.raises(TypeError):
        kestro.init_logging(lvl="info")


@pytest.mark.parametrize(
    "config",
    [
        "new_config('isolated', gil='shared')",  # checks what modules declare
        "new_config('legacy')",  # checks nothing
    ],
)
def test_a_second_interpreter_cannot_import_the_module(config):
    # The classes are kept per process: a subinterpreter's import is refused
    # with ImportError instead of sharing them.
    pytest.importorskip("_interpreters")
    script = (
        "import _interpreters, kestro\n"
        f"interp = _interpreters.create(_interpreters.{config})\n"
        "failure = _interpreters.run_string(interp, 'import kestro')\n"
        "print(failure.type.__name__ if failure else 'imported')\n"
        "_interpreters.destroy(interp)\n"
        "print(kestro.list_devices())\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout == "ImportError\n[]\n"
