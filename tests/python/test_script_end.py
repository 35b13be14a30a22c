"""A script whose Ctrl-C lands in a scan on a unit that went quiet, with its
session still open: ended by the uncaught KeyboardInterrupt, or going on to
drop the session and end, or leaving a `with` block; given once, or twice
when the first seems slow. Either way the release keeps the close's rules:
it is a call of its own, which asks a unit that went quiet after an
interrupt once, briefly (one RELEASE over USB), or not at all through the
pass-through, whose wait cannot be cut short. The script ends within about
2 s of the first Ctrl-C over USB; through the pass-through within the
command in flight (the emulated driver times it out after 10 s) and about
1 s."""
import os
import signal
import subprocess
import sys
import time

import pytest

pytestmark = pytest.mark.skipif(sys.platform == "win32",
                                reason="sends SIGINT to a child process, which Windows cannot")

RELEASE = 0x17
DRIVER_TIME_OUT = 10

# A script opens a session at module level and scans; once SCAN went out the
# unit answers nothing more, and once the call waits for the unit's warm-up
# the script says "started". "uncaught": the Ctrl-C ends the script with the
# session open, released while the interpreter shuts down. "collected": the
# script catches the Ctrl-C, drops the session and ends. "with": the scan
# runs in a with block over the session, which the Ctrl-C leaves. Every command the
# unit received from the moment it went quiet is written to a file once the
# interpreter has shut down, the release at shutdown included.
CHILD = r"""
import sys, threading, time
import kestro
from kestro import _testing as t

SCAN = 0x1B
link, model, ending, report = sys.argv[1:5]
loc = t.attach(model, link=link)
session = kestro.Session(loc)
top, left, _, _ = session.discover_frames().frames[0]
t.set_timing(loc, scan_warm_up=4)
t.write_received_at_exit(loc, report)

def announce():
    while not any(c[0] == SCAN for c in t.received(loc)):
        time.sleep(0.01)
    t.add_fault(loc, b"", "no_answer", count=0)
    t.clear_received(loc)
    time.sleep(2.0)
    print("started", flush=True)

threading.Thread(target=announce, daemon=True).start()
if ending == "uncaught":
    session.scan_frame((top, left, top + 1500, left + 1500), dpi=600, exposures={}, focus="hold")
elif ending == "with":
    with session:
        session.scan_frame((top, left, top + 1500, left + 1500), dpi=600, exposures={}, focus="hold")
else:
    try:
        session.scan_frame((top, left, top + 1500, left + 1500), dpi=600, exposures={}, focus="hold")
    except KeyboardInterrupt:
        del session
"""


USB = ("usb", "LS-50", 2.0, 1)
SCSI = ("scsi", "LS-8000", DRIVER_TIME_OUT + 1.5, 0)


# A second Ctrl-C `second` seconds after the first (none: one Ctrl-C only).
@pytest.mark.parametrize("link, model, bound, releases, ending, second", [
    (*USB, "uncaught", None),
    (*USB, "collected", None),
    (*SCSI, "uncaught", None),
    (*SCSI, "collected", None),
    (*USB, "uncaught", 0.1),
    (*USB, "uncaught", 0.4),
    (*USB, "uncaught", 0.7),
    (*USB, "with", 0.1),
    (*USB, "with", 0.4),
    (*USB, "with", 0.7),
    ("usb", "LS-5000", 2.0, 1, "with", 0.4),
    (*SCSI, "with", 0.4),
])
def test_a_script_ended_by_a_ctrl_c_on_a_quiet_unit(tmp_path, link, model, bound, releases, ending, second):
    report = tmp_path / "received"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", CHILD, link, model, ending, str(report)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline() == "started\n"
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        if second is not None:
            time.sleep(second)
            child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=120)
        took = time.monotonic() - sent
    finally:
        child.kill()
        child.wait()
    if ending == "collected":
        assert child.returncode == 0, err
    else:
        # The interpreter ends a script that did not catch the Ctrl-C by the
        # signal itself.
        assert child.returncode == -signal.SIGINT
        assert "KeyboardInterrupt" in err
    assert took < bound
    received = [int(line[:2], 16) for line in report.read_text().split()]
    assert received.count(RELEASE) == releases
