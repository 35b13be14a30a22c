"""The interpreter exits while daemon threads are inside Session calls: on a
unit's answer, in a scan, in a scan's progress callable, waiting for a
session that another of them holds, and opening sessions and listing units
(holding a unit's location, or waiting for one). The process ends cleanly
and at once, with status 0.

While the interpreter shuts down, a thread that takes its lock back is ended
there (by a forced unwind of its stack on Linux), and after the shutdown the
lock cannot be taken at all; the module must neither let that unwind meet a
frame that may not throw (std::terminate, SIGABRT) nor touch the interpreter
once it is gone (SIGSEGV)."""
import os
import subprocess
import sys
import time

import pytest

# Four daemon threads on three emulated LS-50s: one asks media_loaded() over
# and over, one scans, one scans with a callable that runs Python code for
# every report, and one asks media_loaded() of the scanning session (so it
# mostly waits for that session's lock). Once all four are in their loops,
# the main thread waits `delay` seconds and ends.
CHILD = r"""
import sys, threading, time
import kestro
from kestro import _testing as t

delay = float(sys.argv[1])
sessions = [kestro.Session(t.attach("LS-50", ports=(port,))) for port in (1, 2, 3)]
top, left, _, _ = sessions[0].discover_frames().frames[0]
small = (top, left, top + 600, left + 600)

def busy_report(*_):
    return sum(range(2000)) < 0

calls = [
    lambda: sessions[0].media_loaded(),
    lambda: sessions[1].scan_frame(small, dpi=300, exposures={}, focus="hold"),
    lambda: sessions[2].scan_frame(small, dpi=300, exposures={}, focus="hold", progress=busy_report),
    lambda: sessions[1].media_loaded(),
]
looping = [threading.Event() for _ in calls]

def loop(call, event):
    event.set()
    while True:
        call()

for call, event in zip(calls, looping):
    threading.Thread(target=loop, args=(call, event), daemon=True).start()
for event in looping:
    event.wait()
time.sleep(delay)
print("ending", flush=True)
"""


# Daemon threads open and close sessions, by location and from a listed
# Device, and list the units, on two units that answer and one that never
# answers INQUIRY (once the Devices are listed): every listing holds that
# unit's location for its INQUIRY's 5 s time-out, while other listings and
# opens wait for it, so at exit threads are always inside a hold or waiting
# for one. The main thread waits `delay` seconds and ends, printing when
# (time.monotonic(), which all processes share).
LISTING_CHILD = r"""
import sys, threading, time
import kestro
from kestro import _testing as t

delay = float(sys.argv[1])
usb, scsi, silent = t.attach("LS-50", ports=(1,)), t.attach("LS-4000", "scsi"), t.attach("LS-50", ports=(2,))
devices = {d.location: d for d in kestro.list_devices()}
t.add_fault(silent, 0x12, "no_answer", count=0)

def use(session):
    with session as s:
        s.media_loaded()

calls = [
    lambda: use(kestro.Session(usb)),
    lambda: use(kestro.Session(scsi)),
    lambda: use(kestro.Session.open(devices[usb])),
    lambda: use(kestro.Session.open(devices[scsi])),
    kestro.list_devices,
    kestro.list_devices,
]
looping = [threading.Event() for _ in calls]

def loop(call, event):
    event.set()
    while True:
        try:
            call()
        except kestro.ScannerError:
            pass  # the unit is held by another thread's session or listing

for call, event in zip(calls, looping):
    threading.Thread(target=loop, args=(call, event), daemon=True).start()
for event in looping:
    event.wait()
time.sleep(delay)
print("ending at", time.monotonic(), flush=True)
"""


# A daemon thread scans on a session over and over, and a finalizer run at
# teardown closes that session: teardown empties the module it is kept in
# (not __main__, whose globals the daemon thread's frames keep alive for
# good). The scanning thread is parked at exit, mostly holding the session.
CLOSING_CHILD = r"""
import os, sys, threading, time, types
import kestro
from kestro import _testing as t

delay, method = float(sys.argv[1]), sys.argv[2]
session = kestro.Session(t.attach("LS-50"))
top, left, _, _ = session.discover_frames().frames[0]
small = (top, left, top + 600, left + 600)

class ClosesWhenFreed:
    def __del__(self):
        os.write(1, b"closing\n")
        try:
            getattr(session, method)()
        except kestro.ScannerError:
            os.write(1, b"given up\n")
        os.write(1, b"closed\n")

keeper = types.ModuleType("keeper")
sys.modules["keeper"] = keeper
keeper.closes = ClosesWhenFreed()
del keeper

scanning = threading.Event()

def scan():
    scanning.set()
    while True:
        session.scan_frame(small, dpi=300, exposures={}, focus="hold")

threading.Thread(target=scan, daemon=True).start()
scanning.wait()
time.sleep(delay)
print("ending", flush=True)
"""


def run_child(code, *args, timeout=120):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                           env=env, timeout=timeout)
    assert "terminate called" not in child.stderr
    assert "Fatal Python error" not in child.stderr
    assert child.returncode == 0, child.stderr
    return child


@pytest.mark.parametrize("delay", [0.0, 0.02, 0.07, 0.15, 0.3])
def test_daemon_threads_inside_calls_at_exit(delay):
    assert run_child(CHILD, delay).stdout == "ending\n"


@pytest.mark.parametrize("delay", [0.0, 0.05, 0.3])
def test_daemon_threads_opening_and_listing_at_exit(delay):
    child = run_child(LISTING_CHILD, delay)
    ended = time.monotonic()
    word, at, when = child.stdout.split()
    assert (word, at) == ("ending", "at")
    # Nothing waits for the silent unit, nor for the threads waiting on it.
    assert ended - float(when) < 3.0


@pytest.mark.parametrize("delay", [0.0, 0.05, 0.3])
def test_a_close_at_teardown_gives_up_a_session_a_daemon_thread_holds(delay):
    # Before the close ended its wait, the child never ended.
    child = run_child(CLOSING_CHILD, delay, "close", timeout=30)
    assert child.stdout == "ending\nclosing\nclosed\n"
    assert "Exception ignored" not in child.stderr, child.stderr


def test_another_call_at_teardown_gives_up_a_session_a_daemon_thread_holds():
    # Any other method's wait for the session lock ends the same way, with
    # the error of a wait given up; the child used to hang.
    child = run_child(CLOSING_CHILD, 0.05, "media_loaded", timeout=30)
    assert child.stdout in ("ending\nclosing\ngiven up\nclosed\n", "ending\nclosing\nclosed\n")
