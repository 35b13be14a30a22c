"""The interpreter exits while daemon threads are inside Session calls: on a
unit's answer, in a scan, in a scan's progress callable, and waiting for a
session that another of them holds. The process ends cleanly, with status 0.

While the interpreter shuts down, a thread that takes its lock back is ended
there (by a forced unwind of its stack on Linux), and after the shutdown the
lock cannot be taken at all; the module must neither let that unwind meet a
frame that may not throw (std::terminate, SIGABRT) nor touch the interpreter
once it is gone (SIGSEGV)."""
import os
import subprocess
import sys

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


@pytest.mark.parametrize("delay", [0.0, 0.02, 0.07, 0.15, 0.3])
def test_daemon_threads_inside_calls_at_exit(delay):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run([sys.executable, "-c", CHILD, str(delay)], capture_output=True, text=True,
                           env=env, timeout=120)
    assert "terminate called" not in child.stderr
    assert "Fatal Python error" not in child.stderr
    assert (child.returncode, child.stdout) == (0, "ending\n"), child.stderr
