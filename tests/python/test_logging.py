import os
import re
import subprocess
import sys

import pytest

LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) (.*)$")

SCRIPT = """
import sys
import kestro
from kestro import _testing
for call in sys.argv[1:]:
    if call.startswith("init:"):
        level = call[5:] or None
        kestro.init_logging(level) if level else kestro.init_logging()
for level in ("error", "warn", "info", "debug", "trace"):
    _testing.log_event(level, "kestro::session", f"{level} event", n=1)
_testing.log_event("info", "libusb", "usb layer info")
_testing.log_event("warn", "libusb", "usb layer warn")
"""


def env_without_filter():
    return {k: v for k, v in os.environ.items() if k != "KESTRO_LOG"}


def run(*calls, env_filter=None):
    env = env_without_filter()
    if env_filter is not None:
        env["KESTRO_LOG"] = env_filter
    out = subprocess.run([sys.executable, "-c", SCRIPT, *calls], capture_output=True, text=True, env=env, check=True)
    messages = []
    for line in out.stderr.splitlines():
        m = LINE.match(line)
        assert m, f"not a log line: {line!r}"
        messages.append(m.group(2))
    return messages


def test_nothing_is_written_without_init_logging():
    assert run() == []


@pytest.mark.parametrize(
    "calls, env_filter, expected",
    [
        (("init:",), None, ["error event n=1", "warn event n=1", "info event n=1", "usb layer warn"]),
        (("init:debug",), None,
         ["error event n=1", "warn event n=1", "info event n=1", "debug event n=1", "usb layer warn"]),
        (("init:debug",), "kestro::session=trace",
         ["error event n=1", "warn event n=1", "info event n=1", "debug event n=1", "trace event n=1"]),
        (("init:debug",), "kestro=verbose",
         ["error event n=1", "warn event n=1", "info event n=1", "debug event n=1", "usb layer warn"]),
        (("init:error", "init:trace"), None, ["error event n=1", "usb layer warn"]),
    ],
)
def test_filter_and_level(calls, env_filter, expected):
    assert run(*calls, env_filter=env_filter) == expected


def test_bad_level_is_reported_and_skipped():
    out = subprocess.run([sys.executable, "-c", SCRIPT, "init:no such level"], capture_output=True, text=True,
                         env=env_without_filter(), check=True)
    lines = out.stderr.splitlines()
    assert lines[0].startswith("ignoring `no such level`: ")
    assert [LINE.match(l).group(2) for l in lines[1:]] == ["usb layer warn"]


@pytest.mark.skipif(sys.platform == "win32", reason="needs a pseudo-terminal, which Windows has not")
def test_console_output_is_coloured():
    import pty

    env = env_without_filter()
    parent, child = pty.openpty()
    try:
        proc = subprocess.run([sys.executable, "-c", SCRIPT, "init:"], stderr=child, stdout=subprocess.DEVNULL,
                              env=env, check=True)
        os.close(child)
        child = -1
        data = b""
        while True:
            try:
                chunk = os.read(parent, 4096)
            except OSError:
                break
            if not chunk:
                break
            data += chunk
    finally:
        if child >= 0:
            os.close(child)
        os.close(parent)
    assert proc.returncode == 0
    assert b"\x1b[" in data
    assert b"error event" in data
