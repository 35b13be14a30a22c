"""Ctrl-C against a unit that stops answering, or answers slowly, on both
links: every wait hears it (the transports' waits, a USB transfer in flight
cancelled; the pass-through's command in flight is bounded by the driver's
own time-out, 10 s for the emulated port), opening included, and a stop of
the unit that meets no answer ends instead of waiting out every command's
limit; a second Ctrl-C ends a stop at once. The unit is stopped, or left to
the next open, which recovers it."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

pytestmark = pytest.mark.skipif(sys.platform == "win32",
                                reason="sends SIGINT to a child process, which Windows cannot")

# The emulated pass-through driver gives up on a command after 10 s.
DRIVER_TIME_OUT = 10

# A child attaches one emulated unit, sets up what `case` names, says
# "started" once the call is under way, and reports how the call ended, when,
# and whether the unit, once its faults are gone, opens and scans again (the
# open recovering a scan left running).
CHILD = r"""
import json, sys, threading, time
import kestro
from kestro import _testing as t

TUR, INQUIRY, MODE_SELECT, RELEASE, SCAN, READ, ABORT = 0x00, 0x12, 0x15, 0x17, 0x1B, 0x28, 0xC0
case, link, model = sys.argv[1], sys.argv[2], sys.argv[3]
loc = t.attach(model, link=link)
# Makes the unit go quiet once the call is under way (None: it does not);
# the commands it received from then on are reported.
go_quiet = None
# How long after that the call is said to be under way.
settle = None
# Whether the unit was left reserved, once the call ended.
reserved = None

def every_command(action, **kw):
    for op in (0x00, 0x12, 0x15, 0x16, 0x17, 0x1B, 0x1D, 0x24, 0x25, 0x28, 0x2A, 0xC0, 0xC1, 0xE0, 0xE1):
        t.add_fault(loc, op, action, count=0, **kw)

all_quiet = lambda: every_command("no_answer")

def received(opcode):
    return any(c[0] == opcode for c in t.received(loc))

def sent_after_scan(opcode):
    cdbs = t.received(loc)
    at = [i for i, c in enumerate(cdbs) if c[0] == SCAN]
    return sum(c[0] == opcode for c in cdbs[at[-1] + 1:]) if at else 0

def scanned_after(opcode):
    return sent_after_scan(opcode) > 0

session = None
if case in ("ready_wait", "slow_link", "silent_stop", "second_interrupt", "reader_stop", "reader_read_off",
            "silent_pass", "with_block", "close_silent", "close_late", "close_not_ready", "collected_silent",
            "slow_stop"):
    session = kestro.Session(loc)
    top, left, _, _ = session.discover_frames().frames[0]
    frame = (top, left, top + 1500, left + 1500)
device = kestro.list_devices()[0]
t.clear_received(loc)

if case == "ready_wait":
    # The unit leaves the ready wait after SCAN unanswered.
    t.add_fault(loc, TUR, "no_answer")
    call = lambda: session.scan_frame(frame, dpi=600, exposures={}, focus="hold")
    started = lambda: received(SCAN)
elif case == "open_not_ready":
    # The unit answers NOT READY to every ready wait of the open.
    t.add_fault(loc, TUR, "not_ready", count=0)
    call = lambda: kestro.Session(loc)
    started = lambda: received(TUR)
elif case == "open_silent":
    # The unit never answers INQUIRY: the listing of Session(location) asks it.
    t.add_fault(loc, INQUIRY, "no_answer", count=0)
    call = lambda: kestro.Session(loc)
    started = lambda: received(INQUIRY)
elif case == "listing":
    # A listing asks a unit that never answers INQUIRY.
    t.add_fault(loc, INQUIRY, "no_answer", count=0)
    call = kestro.list_devices
    started = lambda: received(INQUIRY)
elif case == "listing_hold":
    # Another thread's listing asks a unit that never answers INQUIRY,
    # holding its location; the open waits for that hold.
    t.add_fault(loc, INQUIRY, "no_answer", count=0)
    threading.Thread(target=kestro.list_devices, daemon=True).start()
    while not received(INQUIRY):
        time.sleep(0.01)
    call = lambda: kestro.Session.open(device)
    started = lambda: True
elif case == "slow_link":
    # 30 kB/s: one READ of the pass takes about four seconds.
    t.set_link_rate(loc, 30_000)
    call = lambda: session.scan_frame(frame, dpi=1000, exposures={}, focus="hold")
    started = lambda: scanned_after(READ)
elif case in ("silent_stop", "second_interrupt"):
    # The interrupt comes in a four-second warm-up. silent_stop: ABORT and
    # image READs get no answer. second_interrupt: an LS-40 (no ABORT), whose
    # stop reads the pass off, waiting out the warm-up first.
    t.set_timing(loc, scan_warm_up=4)
    if case == "silent_stop":
        t.add_fault(loc, ABORT, "no_answer", count=0)
        t.add_fault(loc, bytes([READ, 0, 0]), "no_answer", count=0)
    call = lambda: session.scan_frame(frame, dpi=600, exposures={}, focus="hold")
    started = lambda: received(SCAN)

elif case in ("reader_stop", "reader_read_off"):
    # The pass's third READ is refused (hardware error), so the pass's
    # reader thread stops the unit itself: reader_stop, ABORT and a unit
    # that comes ready 20 s after it; reader_read_off, an LS-40 (no ABORT)
    # reading the pass off over a 150 kB/s link.
    if case == "reader_stop":
        t.set_timing(loc, scan_stop=20)
    else:
        t.set_link_rate(loc, 150_000)
    t.add_fault(loc, bytes([READ, 0, 0]), "reject", nth=3, sense=(4, 0x44, 0))
    call = lambda: session.scan_frame(frame, dpi=1000, exposures={}, focus="hold")
    # Under way once the reader stops the unit: its ABORT, or the READ of
    # the read-off after the refused one.
    started = lambda: received(ABORT) if case == "reader_stop" else sent_after_scan(READ) >= 4
elif case == "silent_open":
    # The unit stops answering anything in the middle of the open, after
    # RESERVE: its MODE SELECT meets NOT READY for a second, then silence.
    t.add_fault(loc, MODE_SELECT, "not_ready", count=10)
    call = lambda: kestro.Session(loc)
    started = lambda: received(MODE_SELECT)
    go_quiet = all_quiet
elif case == "with_block":
    # The README's with block around a scan: in the warm-up the unit stops
    # answering anything. The call ends once the block is left.
    t.set_timing(loc, scan_warm_up=4)
    def call():
        with session:
            session.scan_frame(frame, dpi=600, exposures={}, focus="hold")
    started = lambda: received(SCAN)
    go_quiet = all_quiet
elif case in ("close_silent", "close_late", "close_not_ready"):
    # The close's RELEASE gets no answer, meets NOT READY for good, or is
    # taken five seconds late (the unit records a command once it takes it:
    # the close is under way once called).
    closing = threading.Event()
    if case in ("close_silent", "close_not_ready"):
        t.add_fault(loc, RELEASE, "no_answer" if case == "close_silent" else "not_ready", count=0)
        started = lambda: received(RELEASE)
    else:
        t.add_fault(loc, RELEASE, "late", seconds=5)
        started = closing.is_set
    def call():
        closing.set()
        session.close()
    go_quiet = lambda: None
    settle = 0.5
elif case == "collected_silent":
    # The session is collected, unclosed, while its RELEASE gets no answer.
    t.add_fault(loc, RELEASE, "no_answer", count=0)
    def call():
        global session
        session = None
        # The program goes on; the interpreter's next check raises the
        # interrupt the collection heard.
        time.sleep(0.2)
    started = lambda: received(RELEASE)
    go_quiet = lambda: None
    settle = 0.5
elif case == "slow_stop":
    # Mid-pass the unit turns slow: it takes every command six seconds late.
    t.set_link_rate(loc, 400_000)
    call = lambda: session.scan_frame(frame, dpi=1000, exposures={}, focus="hold")
    started = lambda: scanned_after(READ)
    go_quiet = lambda: every_command("late", seconds=6)
    settle = 1.0
elif case == "silent_pass":
    # In a four-second warm-up the unit stops answering image READs and
    # TEST UNIT READY; other commands it answers.
    t.set_timing(loc, scan_warm_up=4)
    call = lambda: session.scan_frame(frame, dpi=600, exposures={}, focus="hold")
    started = lambda: received(SCAN)
    def go_quiet():
        t.add_fault(loc, bytes([READ, 0, 0]), "no_answer", count=0)
        t.add_fault(loc, TUR, "no_answer", count=0)

def announce():
    while not started():
        time.sleep(0.01)
    if go_quiet:
        go_quiet()
        t.clear_received(loc)
    time.sleep(settle if settle is not None else 2.0 if go_quiet else 0.5)
    print("started", flush=True)

threading.Thread(target=announce, daemon=True).start()
try:
    call()
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
except BaseException as e:
    outcome = type(e).__name__
ended = time.monotonic()
scanning = t.scanning(loc)
reserved = t.reserved(loc)
after = [c[0] for c in t.received(loc)] if go_quiet else None
t.clear_faults(loc)
t.set_link_rate(loc, 0)
t.set_timing(loc, scan_warm_up=0, scan_stop=0)
if session is not None:
    session.close()
with kestro.Session(loc) as s:
    top, left, _, _ = s.discover_frames().frames[0]
    again = s.scan_frame((top, left, top + 400, left + 400), dpi=300, exposures={}, focus="hold").complete
print(json.dumps(dict(outcome=outcome, ended=ended, scanning=scanning, reserved=reserved, again=again,
                      left=t.scanning(loc), after=after)), flush=True)
"""


def run_child(case, link, model="LS-50", interrupts=(0.0,)):
    """Runs CHILD and sends it SIGINT once it says it started (then again at
    each later offset, in seconds); answers its report and how long the call
    went on after the last interrupt."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", CHILD, case, link, model], stdout=subprocess.PIPE,
                             text=True, env=env)
    try:
        assert child.stdout.readline() == "started\n"
        began = time.monotonic()
        for offset in interrupts:
            time.sleep(max(0.0, began + offset - time.monotonic()))
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=120)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0
    r = json.loads(out)
    return r, r["ended"] - sent


# What a Ctrl-C may cost on top of the link's own bound: the check's 100 ms,
# a stop's command that meets no answer (half a second on USB), and a loaded
# machine.
MARGIN = 1.5


@pytest.mark.parametrize("link", ["usb", "scsi"])
@pytest.mark.parametrize("case", ["ready_wait", "open_not_ready", "open_silent", "listing", "listing_hold"])
def test_ctrl_c_is_heard_in_every_wait(case, link):
    r, took = run_child(case, link)
    assert r["outcome"] == "KeyboardInterrupt"
    # On the pass-through a command in flight ends only with the driver's
    # time-out; a unit that gave it no answer is then left to the next open
    # rather than made to time out once more for each command of a stop.
    slow = link == "scsi" and case in ("ready_wait", "open_silent", "listing")
    assert took < MARGIN + (DRIVER_TIME_OUT if slow else 0)
    assert not r["scanning"] or slow
    assert r["again"] is True and not r["left"]


@pytest.mark.parametrize("link", ["usb", "scsi"])
def test_on_a_slow_link_ctrl_c_lands_within_the_read_in_flight(link):
    # A READ of the pass (at most 128 KiB) takes about 4.4 s at 30 kB/s; the
    # reader must not start another once the call is interrupted.
    r, took = run_child("slow_link", link)
    assert r["outcome"] == "KeyboardInterrupt"
    assert took < 131072 / 30_000 + MARGIN
    assert not r["scanning"]
    assert r["again"] is True


@pytest.mark.parametrize("link", ["usb", "scsi"])
def test_a_stop_that_meets_no_answer_ends_and_leaves_the_scan_to_the_next_open(link):
    # ABORT and the READs unanswered: ABORT is sent once (on the
    # pass-through it waits out the driver's time-out), the pass is not read
    # off, and the next open stops the scan the unit kept.
    r, took = run_child("silent_stop", link)
    assert r["outcome"] == "KeyboardInterrupt"
    assert took < MARGIN + (DRIVER_TIME_OUT if link == "scsi" else 0)
    assert r["scanning"]
    assert r["again"] is True and not r["left"]


def test_a_second_ctrl_c_ends_the_stop_at_once():
    # The LS-40's stop reads the pass off once its warm-up is over, three
    # seconds after the first Ctrl-C; a second one, half a second later, ends
    # it there. The scan is left to the next open, which reads it off.
    r, took = run_child("second_interrupt", "usb", "LS-40", interrupts=(0.0, 0.5))
    assert r["outcome"] == "KeyboardInterrupt"
    assert took < MARGIN
    assert r["scanning"]
    assert r["again"] is True and not r["left"]


@pytest.mark.parametrize("link", ["usb", "scsi"])
@pytest.mark.parametrize("case", ["reader_stop", "reader_read_off"])
def test_a_stop_the_reader_thread_runs_hears_a_second_ctrl_c(case, link):
    # The reader thread stops the unit after the refused READ: for 20 s
    # (ABORT's ready wait) or two minutes (the LS-40's read-off). The first
    # Ctrl-C does not cut that stop short; the second, half a second later,
    # gives it up at once, and the next open recovers the unit.
    model = "LS-50" if case == "reader_stop" else "LS-40"
    r, took = run_child(case, link, model, interrupts=(0.0, 0.5))
    assert r["outcome"] == "KeyboardInterrupt"
    assert took < MARGIN
    assert r["again"] is True and not r["left"]


@pytest.mark.parametrize("link,model", [("usb", "LS-50"), ("scsi", "LS-8000")])
def test_an_interrupted_open_sends_a_unit_that_went_quiet_nothing_more(link, model):
    # The MODE SELECT after RESERVE gets no answer. Over USB the Ctrl-C cuts
    # its wait off and the ABORT it sends meets no answer in half a second;
    # through the pass-through the command in flight runs out the driver's
    # time-out. Then nothing more goes out: no ABORT after a command that got
    # no answer, no RELEASE.
    r, took = run_child("silent_open", link, model)
    assert r["outcome"] == "KeyboardInterrupt"
    assert took < MARGIN + (DRIVER_TIME_OUT if link == "scsi" else 0)
    sent = [op for op in r["after"] if op != 0x15]
    assert sent == ([0xC0] if link == "usb" else [])
    assert r["again"] is True and not r["left"]


@pytest.mark.parametrize("link", ["usb", "scsi"])
def test_an_interrupted_pass_sends_a_unit_that_went_quiet_nothing_more(link):
    # An LS-40 (no ABORT) stops answering image READs and TEST UNIT READY in
    # its warm-up, while the pass waits for it to come ready. Over USB the
    # Ctrl-C cuts that wait off, ABORT is refused (the unit has none) and
    # the read-off's READ, whose data never comes, gives up in half a
    # second; through the pass-through the ready wait's command in flight
    # runs out the driver's time-out and nothing more is sent. The scan is
    # left to the next open.
    r, took = run_child("silent_pass", link, "LS-40")
    assert r["outcome"] == "KeyboardInterrupt"
    assert took < MARGIN + (DRIVER_TIME_OUT if link == "scsi" else 0)
    assert r["scanning"]
    reads = [op for op in r["after"] if op == 0x28]
    assert len(reads) == (1 if link == "usb" else 0)
    assert r["again"] is True and not r["left"]


@pytest.mark.parametrize("link", ["usb", "scsi"])
def test_a_with_block_is_left_at_once_after_a_ctrl_c(link):
    # The unit goes quiet in a scan's warm-up inside a with block. Over USB
    # the Ctrl-C cuts the ready wait off, the stop's ABORT meets no answer in
    # half a second, and the close asks the quiet unit once, briefly: one
    # RELEASE. Through the pass-through the ready wait's command in flight
    # runs out the driver's time-out, and then nothing more goes out, the
    # close's RELEASE included. Either way the unit is left reserved and
    # scanning to the next open, which recovers it.
    r, took = run_child("with_block", link)
    assert r["outcome"] == "KeyboardInterrupt"
    assert took < (2.0 if link == "usb" else DRIVER_TIME_OUT + MARGIN)
    assert r["after"].count(0x17) == (1 if link == "usb" else 0)
    assert r["after"].count(0xC0) == (1 if link == "usb" else 0)
    assert r["scanning"] and r["reserved"]
    assert r["again"] is True and not r["left"]


@pytest.mark.parametrize("case,link,interrupts", [
    ("close_silent", "usb", (0.0,)),
    ("close_late", "usb", (0.0,)),
    ("close_not_ready", "usb", (0.0, 0.5)),
    ("collected_silent", "usb", (0.0,)),
    ("close_silent", "scsi", (0.0,)),
])
def test_close_hears_ctrl_c(case, link, interrupts):
    # close()'s RELEASE gets no answer (30 s of resends), is taken five
    # seconds late, or meets NOT READY (30 s of polls); or the session is
    # collected unclosed while its RELEASE gets no answer. The first Ctrl-C
    # hurries the release: half a second to answer, no resend. The polls of a
    # unit that answers go on in a stop the first Ctrl-C hurried; a second
    # ends them at once. The KeyboardInterrupt is raised once the close has
    # ended (a collection cannot raise: at the interpreter's next check,
    # right after it); through the pass-through, whose wait cannot be cut,
    # once the RELEASE in flight ends. The next open takes the unit.
    r, took = run_child(case, link, interrupts=interrupts)
    assert r["outcome"] == "KeyboardInterrupt"
    bound = MARGIN if len(interrupts) == 1 else 1.0
    assert took < bound + (DRIVER_TIME_OUT if link == "scsi" else 0)
    assert r["again"] is True and not r["left"]


def test_a_hurried_stop_through_the_pass_through_waits_for_one_command_at_most():
    # Mid-pass the LS-4000 takes every command six seconds late. The READ in
    # flight runs out; the hurried stop's ABORT is answered past the hurried
    # limit, so nothing more goes out (no TEST UNIT READY, no GET WINDOW):
    # two commands of six seconds at most. The next open recovers the unit.
    r, took = run_child("slow_stop", "scsi", "LS-4000")
    assert r["outcome"] == "KeyboardInterrupt"
    assert took < 2 * 6 + MARGIN
    stop = r["after"][r["after"].index(0xC0):] if 0xC0 in r["after"] else []
    assert stop == [0xC0]
    assert r["again"] is True and not r["left"]
