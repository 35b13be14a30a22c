"""Ctrl-C during a long Session call: the unit is stopped as a cancelled pass
is (ABORT, no scan left running, the session usable) and the interrupt is
raised within a block or a 100 ms poll, with or without a progress callable,
and while the call waits for a session another thread holds; during a scan's
warm-up on a unit without ABORT, once the pass has been read off. A
callable's own KeyboardInterrupt or SystemExit does the same (as does a
Ctrl-C while its answer is converted), while its ordinary exceptions stay
discarded. Without a callable, the check takes the
interpreter lock at most every 100 ms. A Ctrl-C that lands as a call starts
is raised by that call, whichever thread imported the module, and in the
child of a fork made on another thread. A signal that comes while a
collected session releases its unit runs its handler once, and what the
handler raised is raised unchanged at the program's next check; a Ctrl-C
under the interpreter's own handler then interrupts the sleep or call whose
signal check ran the collection. A Ctrl-C the program handles itself
without raising leaves the release of a dropped session whole, and reaches
the program's own handling (a wakeup fd, asyncio) once."""
import functools
import json
import operator
import os
import signal
import subprocess
import sys
import threading
import time
import types

import pytest

import kestro
from pending_sigint import call_as_sigint_lands

READ, SCAN, ABORT, EXECUTE = 0x28, 0x1B, 0xC0, 0xC1

# Runs one call against an emulated unit (an LS-50 unless named), says
# "started" once the call is under way (an image READ of the pass was received
# or, with a callable, the first report made; the autofocus is executing and
# being polled; or SCAN was sent a second ago and the unit is warming up), and
# reports what the call ended with, what the unit was left doing and whether
# a new session opens on it.
CHILD = r"""
import json, sys, threading, time
import kestro
from kestro import _testing as t

READ, SCAN, ABORT, EXECUTE = 0x28, 0x1B, 0xC0, 0xC1
method, with_callable = sys.argv[1], sys.argv[2] == "1"
loc = t.attach(sys.argv[3] if len(sys.argv) > 3 else "LS-50")

def after_last(opcode):
    cdbs = t.received(loc)
    at = [i for i, c in enumerate(cdbs) if c[0] == opcode]
    return cdbs[at[-1] + 1:] if at else None

with kestro.Session(loc) as s:
    frame = s.discover_frames().frames[0]
    reports = []
    progress = (lambda *a: reports.append(a)) if with_callable else None
    if method == "scan_frame":
        # About 8 MB at 400 kB/s: some 20 s, a READ every 0.3 s.
        t.set_link_rate(loc, 400_000)
        call = lambda: s.scan_frame(frame, dpi=1000, exposures={}, focus="hold", progress=progress)
        mark = SCAN
        if with_callable:
            started = lambda: bool(reports)
        else:
            started = lambda: any(c[0] == READ and c[2] == 0 for c in after_last(SCAN) or [])
    elif method == "warm_up":
        # The unit warms up for 4 s after SCAN; the call polls it every 100 ms.
        t.set_timing(loc, scan_warm_up=4)
        call = lambda: s.scan_frame(frame, dpi=600, exposures={}, focus="hold", progress=progress)
        mark = SCAN
        started = lambda: after_last(SCAN) is not None
    else:
        # The unit takes 3 s to focus; the call polls it every 100 ms.
        t.set_timing(loc, autofocus=3)
        call = lambda: s.focus_frame(frame)
        mark = EXECUTE
        started = lambda: after_last(EXECUTE) is not None
    t.clear_received(loc)

    def announce():
        while not started():
            time.sleep(0.01)
        if method == "warm_up":
            time.sleep(1)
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
    after = [c[0] for c in after_last(mark)]
    scanning = t.scanning(loc)
    t.set_link_rate(loc, 0)
    t.set_timing(loc, scan_warm_up=0)
    top, left, _, _ = frame
    again = s.scan_frame((top, left, top + 400, left + 400), dpi=300, exposures={}, focus="hold")
with kestro.Session(loc):
    reopened = True
print(json.dumps(dict(outcome=outcome, ended=ended, reports=len(reports), abort=ABORT in after,
                      scanning=scanning, again=again.complete, reopened=reopened)), flush=True)
"""


def run_child(script, *args, wait=0.0, signum=signal.SIGINT):
    """Runs `script` (CHILD, say) and sends it `signum` `wait` seconds after
    it says it started; answers its report and how long the call took after
    the signal."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", script, *args], stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline() == "started\n"
        time.sleep(wait)
        sent = time.monotonic()
        child.send_signal(signum)
        out, _ = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0
    r = json.loads(out)
    return r, r["ended"] - sent


@pytest.mark.skipif(sys.platform == "win32", reason="sends SIGINT to a child process, which Windows cannot")
@pytest.mark.parametrize("method, with_callable", [
    ("scan_frame", False),  # during the pass, no callable
    ("scan_frame", True),   # during the pass, a callable reporting
    ("focus_frame", False),  # during the executor's not-ready polls
])
def test_sigint_stops_the_unit_and_raises_keyboard_interrupt(method, with_callable):
    r, took = run_child(CHILD, method, "1" if with_callable else "0")
    assert r["outcome"] == "KeyboardInterrupt"
    # Within a block (0.3 s here) or a poll, with room for a loaded machine;
    # the whole call would have taken several seconds more.
    assert took < 1.5
    assert r["abort"] and not r["scanning"]
    assert r["again"] is True and r["reopened"] is True
    if with_callable:
        assert r["reports"] >= 1


@pytest.mark.skipif(sys.platform == "win32", reason="sends SIGINT to a child process, which Windows cannot")
def test_sigint_in_the_warm_up_of_a_unit_without_abort_reads_the_pass_off():
    # A second into the LS-40's four-second warm-up. The LS-40 refuses ABORT,
    # so the pass is read off, and its first READ waits out the warm-up: the
    # interrupt is raised about three seconds later, the unit left idle.
    r, took = run_child(CHILD, "warm_up", "0", "LS-40")
    assert r["outcome"] == "KeyboardInterrupt"
    assert 2.5 < took < 30
    assert not r["scanning"]
    assert r["again"] is True and r["reopened"] is True


@pytest.fixture
def ls50(testing):
    return testing.attach("LS-50")


def interrupted_lookup(name):
    raise KeyboardInterrupt("in the look-up of its answer")


@pytest.mark.parametrize("raised, outcome, message", [
    (KeyboardInterrupt, KeyboardInterrupt, "from the callable"),
    (SystemExit, SystemExit, "from the callable"),
    (ValueError, None, None),  # an ordinary exception: discarded, the scan completes
    # It answers 0, which has NumPy looked up (a NumPy boolean can stop the
    # pass too), and the Ctrl-C lands in that look-up.
    (None, KeyboardInterrupt, "in the look-up of its answer"),
])
def test_what_a_callable_raises(testing, ls50, monkeypatch, raised, outcome, message):
    numpy = types.ModuleType("numpy")
    numpy.__getattr__ = interrupted_lookup
    with kestro.Session(ls50) as s:
        top, left, _, _ = s.discover_frames().frames[0]
        frame = (top, left, top + 1500, left + 1500)
        calls = []

        def progress(*args):
            calls.append(args)
            if len(calls) == 2:
                if raised is None:
                    monkeypatch.setitem(sys.modules, "numpy", numpy)
                    return 0
                raise raised("from the callable")

        testing.clear_received(ls50)
        if outcome is None:
            assert s.scan_frame(frame, exposures={}, focus="hold", progress=progress).complete is True
        else:
            try:
                with pytest.raises(outcome, match=f"^{message}$"):
                    s.scan_frame(frame, exposures={}, focus="hold", progress=progress)
            finally:
                monkeypatch.undo()
            assert len(calls) == 2
            cdbs = testing.received(ls50)
            last_scan = max(i for i, c in enumerate(cdbs) if c[0] == SCAN)
            assert ABORT in [c[0] for c in cdbs[last_scan:]]
        assert not testing.scanning(ls50)
        assert s.scan_frame(frame, exposures={}, focus="hold").complete is True


def test_without_a_callable_the_check_takes_the_interpreter_lock_at_most_every_100ms(testing, ls50):
    # A pass of many blocks on the main thread, without a callable: asking
    # Python for pending signals after every block would take the
    # interpreter lock once a block. The checks are 100 ms apart at least
    # (the first at once), so a call of T seconds makes at most 1 + T / 0.1
    # of them, and one at least, so that a Ctrl-C still lands.
    with kestro.Session(ls50) as s:
        frame = s.discover_frames().frames[0]
        testing.clear_received(ls50)
        before = testing.interrupt_checks()
        started = time.monotonic()
        assert s.scan_frame(frame, dpi=1000, exposures={}, focus="hold").complete is True
        took = time.monotonic() - started
        checks = testing.interrupt_checks() - before
    blocks = sum(1 for c in testing.received(ls50) if c[0] == READ and c[2] == 0)
    assert blocks >= 50
    assert 1 <= checks <= 1 + took / 0.1


@pytest.mark.skipif(sys.platform == "win32", reason="raises SIGINT in the process, which Windows cannot")
def test_sigint_while_waiting_for_a_session_another_thread_scans(testing, ls50):
    class Interrupted(BaseException):
        pass

    def handler(signum, frame):
        raise Interrupted()

    with kestro.Session(ls50) as s:
        top, left, _, _ = s.discover_frames().frames[0]
        frame = (top, left, top + 400, left + 400)
        # The unit warms up for 4 s after SCAN: the scanning thread holds the
        # session all that time.
        testing.set_timing(ls50, scan_warm_up=4)
        testing.clear_received(ls50)
        scanned = []
        scanner = threading.Thread(
            target=lambda: scanned.append(s.scan_frame(frame, dpi=300, exposures={}, focus="hold")))
        scanner.start()
        while not any(c[0] == SCAN for c in testing.received(ls50)):
            time.sleep(0.01)
        previous = signal.signal(signal.SIGINT, handler)
        timer = threading.Timer(0.3, signal.raise_signal, (signal.SIGINT,))
        try:
            timer.start()
            started = time.monotonic()
            with pytest.raises(Interrupted):
                s.media_loaded()  # waits for the session the scanner holds
            waited = time.monotonic() - started
            scanning_still = scanner.is_alive()
        finally:
            timer.join()
            signal.signal(signal.SIGINT, previous)
        scanner.join()
        # The interrupt landed while the other call went on, which then
        # ended as it would have; the session was neither kept nor broken.
        assert scanning_still and waited < 2
        assert len(scanned) == 1 and scanned[0].complete is True
        testing.set_timing(ls50, scan_warm_up=0)
        assert s.media_loaded() is True
        assert s.scan_frame(frame, dpi=300, exposures={}, focus="hold").complete is True
    assert not testing.scanning(ls50)


# ---- a Ctrl-C that lands as a call starts -------------------------------------------


class Interrupted(BaseException):
    pass


@pytest.fixture
def sigint_raises_interrupted():
    """SIGINT's handler raises Interrupted for the test; the one before comes
    back afterwards."""

    def handler(signum, frame):
        raise Interrupted()

    previous = signal.signal(signal.SIGINT, handler)
    yield
    signal.signal(signal.SIGINT, previous)


# The call starts with the signal pending: nothing it does may run the
# handler and drop what it raises, and the call raises it even when it never
# waits on a unit (list_devices beside an open session).
@pytest.mark.parametrize("call", ["list_devices", "media_loaded", "scan_frame"])
def test_a_sigint_landing_as_a_call_starts_is_raised_by_it(testing, ls50, sigint_raises_interrupted, call):
    with kestro.Session(ls50) as s:  # list_devices beside an open session, too
        frame = s.discover_frames().frames[0]
        fn = {
            "list_devices": kestro.list_devices,
            "media_loaded": s.media_loaded,
            "scan_frame": functools.partial(s.scan_frame, frame, dpi=300, exposures={}, focus="hold"),
        }[call]
        assert call_as_sigint_lands(fn, Interrupted) == "raised"
        assert not testing.scanning(ls50)
        assert s.media_loaded() is True


@pytest.mark.parametrize("call", ["Session", "Session.open"])
def test_an_open_a_sigint_lands_on_as_it_starts_raises_it_and_holds_nothing(testing, ls50, sigint_raises_interrupted,
                                                                            call):
    [device] = [d for d in kestro.list_devices() if d.location == ls50]
    fn = functools.partial(kestro.Session, ls50) if call == "Session" else functools.partial(kestro.Session.open, device)
    assert call_as_sigint_lands(fn, Interrupted) == "raised"
    with kestro.Session(ls50) as s:
        assert s.media_loaded() is True


# Imports kestro as the first argument says, then starts list_devices() with
# SIGINT pending and prints how the interrupt came.
IMPORTS = r"""
import functools, os, sys, threading, warnings
# This file's folder, for pending_sigint: an embedded interpreter (Windows)
# may not take it from PYTHONPATH.
sys.path.insert(0, sys.argv[2])
from pending_sigint import call_as_sigint_lands

how = sys.argv[1]
if how == "interrupted import":
    # The Ctrl-C lands where the import asks for the main thread.
    real = threading.main_thread
    def main_thread():
        threading.main_thread = real
        raise KeyboardInterrupt("in main_thread")
    threading.main_thread = main_thread
    try:
        import kestro
    except KeyboardInterrupt as e:
        print("import:", e, flush=True)
    import kestro
elif how == "import on a thread":
    importer = threading.Thread(target=lambda: __import__("kestro"))
    importer.start()
    importer.join()
    import kestro
else:
    import kestro

def listing():
    return call_as_sigint_lands(kestro.list_devices, KeyboardInterrupt)

if how == "fork on a thread":
    # In the child the forking thread is the main thread, the one that hears signals.
    def fork():
        warnings.simplefilter("ignore", DeprecationWarning)  # a fork beside threads
        pid = os.fork()
        if pid == 0:
            try:
                print("child:", listing(), flush=True)
            finally:
                os._exit(0)
        os.waitpid(pid, 0)
    forker = threading.Thread(target=fork)
    forker.start()
    forker.join()
print("main:", listing(), flush=True)
"""


@pytest.mark.parametrize("how, printed", [
    # A Ctrl-C while the import asks which thread is the main one: the import
    # raises it, and the next import works.
    ("interrupted import", ["import: in main_thread", "main: raised"]),
    # The main thread hears signals, not the thread that imported the module.
    ("import on a thread", ["main: raised"]),
    ("fork on a thread", ["child: raised", "main: raised"]),
])
def test_the_main_thread_is_the_one_that_hears_sigint(how, printed):
    if how.startswith("fork") and not hasattr(os, "fork"):
        pytest.skip("no fork here")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run([sys.executable, "-c", IMPORTS, how, os.path.dirname(os.path.abspath(__file__))],
                           capture_output=True, text=True, env=env, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == printed


# Sends 30 SIGINTs to the process named, 10 to 60 ms apart.
SEND_SIGINTS = r"""
import os, random, signal, sys, time
pause = random.Random(6)
for _ in range(30):
    time.sleep(pause.uniform(0.01, 0.06))
    os.kill(int(sys.argv[1]), signal.SIGINT)
"""


@pytest.mark.skipif(sys.platform == "win32", reason="sends SIGINT to a process, which Windows cannot")
def test_no_sigint_is_lost_by_a_loop_of_list_devices_beside_an_open_session(testing, ls50):
    # Real signals from another process, wherever they fall. Most fall in a
    # sum the loop runs in C right before each call, which asks for no
    # signal: they are pending as the call starts. The handler raises only
    # while the loop is in the sum or the call (or at the check right after
    # it, still inside the try), and counts what it raised: each one must
    # come out of the loop's call.
    state = {"in_call": False, "raised": 0, "caught": 0}

    def handler(signum, frame):
        if state["in_call"]:
            state["raised"] += 1
            raise Interrupted()

    steps = [functools.partial(sum, range(100_000)), kestro.list_devices]
    previous = signal.signal(signal.SIGINT, handler)
    sender = None
    try:
        with kestro.Session(ls50):
            # From a process of its own: a thread of this one would need the
            # interpreter lock to send, and so could only send where the loop
            # gives the lock up, never during the sum.
            sender = subprocess.Popen([sys.executable, "-c", SEND_SIGINTS, str(os.getpid())])
            while sender.poll() is None:
                try:
                    state["in_call"] = True
                    list(map(operator.call, steps))
                    state["in_call"] = False
                except Interrupted:
                    state["in_call"] = False
                    state["caught"] += 1
            time.sleep(0.05)  # a last signal still pending is heard outside the call
    finally:
        if sender is not None:
            sender.kill()
            sender.wait()
        signal.signal(signal.SIGINT, previous)
    assert state["raised"] >= 10
    assert state["caught"] == state["raised"]


# A session is collected unclosed while its RELEASE gets no answer (30 s of
# resends unless an interrupt hurries it), and the program goes on. The child
# sets up the handlers `case` names, says "started" once RELEASE went out,
# and reports how many times a handler ran and every exception its steps got,
# with the step it came in (0: the one that collected the session).
COLLECTED = r"""
import json, signal, sys, threading, time
import kestro
from kestro import _testing as t

RELEASE = 0x17
case = sys.argv[1]
loc = t.attach("LS-50")
sessions = [kestro.Session(loc)]
t.add_fault(loc, RELEASE, "no_answer", count=0)
ran = []

def handler(signum, frame):
    ran.append(signum)
    if signum == signal.SIGINT:
        raise KeyboardInterrupt
    raise SystemExit(3)

if case == "SIGINT":
    signal.signal(signal.SIGINT, handler)
else:
    signal.signal(signal.SIGTERM, handler)
    if case == "SIGTERM, SIGINT ignored":
        signal.signal(signal.SIGINT, signal.SIG_IGN)

def announce():
    while not any(c[0] == RELEASE for c in t.received(loc)):
        time.sleep(0.01)
    time.sleep(0.5)
    print("started", flush=True)

threading.Thread(target=announce, daemon=True).start()

def collect():
    if case == "SIGTERM, queue full":
        t.clear_with_pending_calls_full(sessions)
    else:
        sessions.clear()

got = []
for step, call in enumerate([collect] + [lambda: time.sleep(0.05)] * 60):
    try:
        call()
    except BaseException as e:
        got.append([step, type(e).__name__, getattr(e, "code", None)])
print(json.dumps(dict(ran=len(ran), got=got)), flush=True)
"""


@pytest.mark.skipif(sys.platform == "win32", reason="sends signals to a child process, which Windows cannot")
@pytest.mark.parametrize("case, signum, got", [
    ("SIGINT", signal.SIGINT, [[0, "KeyboardInterrupt", None]]),
    ("SIGTERM", signal.SIGTERM, [[0, "SystemExit", 3]]),
    ("SIGTERM, SIGINT ignored", signal.SIGTERM, [[0, "SystemExit", 3]]),
    # With no room to raise it later, the exception is reported, not lost.
    ("SIGTERM, queue full", signal.SIGTERM, []),
])
def test_a_signal_in_a_collection_runs_its_handler_once_and_raises_what_it_raised(case, signum, got):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", COLLECTED, case], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline() == "started\n"
        child.send_signal(signum)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    r = json.loads(out)
    assert r["ran"] == 1
    assert r["got"] == got
    reported = "Exception ignored in: 'the release of a collected kestro.Session'" in err
    assert reported == (not got)
    if reported:
        assert "SystemExit: 3" in err


# A session in a reference cycle is collected inside the signal check of a
# blocking call, which Python 3.13 runs before it looks at the signals:
# time.sleep's, once the signal wakes it, or the first check of scan_frame
# on a second unit. The collected unit answers RELEASE 3 s late. The child
# sets up the handler of the signal named, says "started" just before the
# call, and reports when the call ended, how many times the handler ran,
# whether the call raised the very exception the handler raised, and what
# the scanning unit received.
IN_A_CHECK = r"""
import gc, json, signal, sys, time
import kestro
from kestro import _testing as t

RELEASE = 0x17
call, signum, own = sys.argv[1], getattr(signal, sys.argv[2]), sys.argv[3] == "own"
collected = t.attach("LS-50")
held = [kestro.Session(collected)]
t.add_fault(collected, RELEASE, "late", seconds=3, count=0)
raised = []

def handler(signum, frame):
    raised.append(KeyboardInterrupt() if signum == signal.SIGINT else SystemExit(3))
    raise raised[-1]

if own:
    signal.signal(signum, handler)
if call == "scan_frame":
    scanner = t.attach("LS-50", ports=(2,))
    s = kestro.Session(scanner)
    frame = s.discover_frames().frames[0]
    t.set_link_rate(scanner, 400_000)  # some 20 s for the pass
    t.clear_received(scanner)
gc.set_threshold(1)
print("started", flush=True)
try:
    # The session's last reference goes into a list that refers to itself.
    # The two sets make a collection due (the lists may come from a free
    # list, which counts no allocation), and nothing checks for it before
    # the call does: no call or loop comes between.
    cycle = [held.pop(), None, {0}, {0}]
    cycle[1] = cycle
    del cycle
    if call == "scan_frame":
        s.scan_frame(frame, dpi=1000, exposures={}, focus="hold")
    else:
        time.sleep(10)
    outcome = "returned"
except BaseException as e:
    outcome = "the handler's" if raised and e is raised[0] else repr(e)
    if not own and isinstance(e, KeyboardInterrupt):
        raised.append(e)
ended = time.monotonic()
# A handler that ran twice would raise again at one of these checks.
for _ in range(10):
    try:
        time.sleep(0.05)
    except BaseException as e:
        raised.append(e)
received, scanning = [], False
if call == "scan_frame":
    received, scanning = [c[0] for c in t.received(scanner)], t.scanning(scanner)
print(json.dumps(dict(outcome=outcome, ended=ended, ran=len(raised), received=received, scanning=scanning)), flush=True)
"""


@pytest.mark.skipif(sys.platform == "win32", reason="sends signals to a child process, which Windows cannot")
@pytest.mark.parametrize("call, signum, handler", [
    # Under the interpreter's own handler the Ctrl-C is left to the
    # interpreter, which runs the handler at the check that ran the
    # collection.
    ("time.sleep", signal.SIGINT, "default"),
    ("scan_frame", signal.SIGINT, "default"),
    # A program's own handler runs in the release, as another signal's does;
    # what it raised goes to the call whose check ran the collection.
    ("scan_frame", signal.SIGINT, "own"),
    ("scan_frame", signal.SIGTERM, "own"),
])
def test_a_signal_in_a_collection_a_check_ran_interrupts_the_call_in_progress(call, signum, handler):
    r, took = run_child(IN_A_CHECK, call, signum.name, handler, wait=1, signum=signum)
    assert r["outcome"] == ("the handler's" if handler == "own" else "KeyboardInterrupt()")
    assert r["ran"] == 1
    # The hurried release gives up within half a second of the signal (in
    # the scan it has waited a second already), and the call raises the
    # interrupt: well within the nine seconds of sleep or the pass of some
    # 20 s still ahead.
    assert took < 3
    if call == "scan_frame":
        assert ABORT in r["received"] and not r["scanning"]


# A session dropped unclosed while its unit answers RELEASE `late` seconds
# late, in a program that handles SIGINT itself: `how` names the handling
# ("noted": a handler that notes the signal; "wakeup fd": that handler and a
# wakeup fd; "asyncio": a callback of asyncio's add_signal_handler) and the
# end of the session ("del", or "close" for close()). The child says
# "started" as the session goes, and reports how long that took, whether the
# unit was left reserved, and how many times the program heard the signal.
OWN_HANDLING = r"""
import asyncio, json, os, signal, sys, time
import kestro
from kestro import _testing as t

RELEASE = 0x17
how, end, late = sys.argv[1], sys.argv[2], float(sys.argv[3])
loc = t.attach("LS-50")
held = [kestro.Session(loc)]
t.add_fault(loc, RELEASE, "late", seconds=late)
heard = []

def drop():
    print("started", flush=True)
    began = time.monotonic()
    if end == "close":
        held[0].close()
    held.clear()
    return time.monotonic() - began

if how == "asyncio":
    async def main():
        asyncio.get_running_loop().add_signal_handler(signal.SIGINT, lambda: heard.append("callback"))
        took = drop()
        await asyncio.sleep(0.5)
        return took
    took = asyncio.run(main())
else:
    signal.signal(signal.SIGINT, lambda signum, frame: heard.append(signum))
    if how == "wakeup fd":
        r, w = os.pipe()
        os.set_blocking(r, False)
        os.set_blocking(w, False)
        signal.set_wakeup_fd(w)
    took = drop()
    time.sleep(0.5)
    if how == "wakeup fd":
        signal.set_wakeup_fd(-1)
        try:
            heard = list(os.read(r, 64))
        except BlockingIOError:
            heard = []
print(json.dumps(dict(ended=time.monotonic(), took=took, reserved=t.reserved(loc),
                      heard=len(heard))), flush=True)
"""


@pytest.mark.skipif(sys.platform == "win32", reason="sends SIGINT to a child process, which Windows cannot")
@pytest.mark.parametrize("how, end, late, wait", [
    # A handler that does not raise hurries nothing: the release keeps its
    # limits, whether the session is dropped or closed.
    ("noted", "del", 1.5, 0.4),
    ("noted", "close", 1.5, 0.4),
    # One Ctrl-C reaches the program's own signal handling once.
    ("wakeup fd", "del", 3, 1),
    ("asyncio", "del", 3, 1),
])
def test_a_ctrl_c_the_program_handles_itself_leaves_a_release_whole(how, end, late, wait):
    r, _ = run_child(OWN_HANDLING, how, end, str(late), wait=wait)
    assert r["took"] >= late
    assert not r["reserved"]
    assert r["heard"] == 1
