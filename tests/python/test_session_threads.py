"""The lock order: no thread waits for a session lock while it holds the
interpreter lock, calls on one Session run one at a time, calls on two run at
once, a thread that holds a session is refused at once if it calls it again,
and so is a thread whose wait would close a cycle of sessions. The emulated
units run on the steady clock, so their slowness is real time; every time
bound here leaves a wide margin."""
import threading
import time

import pytest

import kestro

LOAD = 0xE0, 0xD1  # the set-operation command of a Load


class Ticker(threading.Thread):
    """Counts in a loop, remembering the longest pause between two counts."""

    def __init__(self):
        super().__init__(daemon=True)
        self.stop = threading.Event()
        self.count = 0
        self.longest_pause = 0.0

    def run(self):
        last = time.monotonic()
        while not self.stop.is_set():
            self.count += 1
            now = time.monotonic()
            self.longest_pause = max(self.longest_pause, now - last)
            last = now

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.join()


def loads(testing, location):
    return sum(1 for cdb in testing.received(location) if tuple(cdb[:3:2]) == LOAD)


def test_other_threads_run_while_a_slow_operation_waits(testing):
    location = testing.attach("LS-50", media="inserted")
    with kestro.Session(location) as s:
        testing.set_timing(location, load=1.5)
        with Ticker() as ticker:
            started = time.monotonic()
            assert s.load() is True
            took = time.monotonic() - started
    assert took >= 1.5
    # Had the load kept the interpreter lock, the ticker would have stood
    # still for the whole 1.5 s.
    assert ticker.longest_pause < 0.75
    assert ticker.count > 1000


def test_calls_on_one_session_run_one_at_a_time(testing):
    location = testing.attach("LS-50", media="inserted")
    with kestro.Session(location) as s:
        testing.set_timing(location, load=0.6)
        results = []
        callers = [threading.Thread(target=lambda: results.append(s.load())) for _ in range(2)]
        with Ticker() as ticker:
            started = time.monotonic()
            for t in callers:
                t.start()
            for t in callers:
                t.join()
            took = time.monotonic() - started
    assert results == [True, True]
    assert loads(testing, location) == 2
    # One after the other: the second load could only start once the first
    # had finished.
    assert took >= 1.2
    # And the caller that waited for the session lock held no interpreter lock.
    assert ticker.longest_pause < 0.5


def test_calls_on_two_sessions_run_at_once(testing):
    a = testing.attach("LS-50", ports=(1,), media="inserted")
    b = testing.attach("LS-8000", "scsi")
    with kestro.Session(a) as sa, kestro.Session(b) as sb:
        testing.set_timing(a, load=1.5)
        testing.set_timing(b, focus_move=1.5)
        barrier = threading.Barrier(2)

        def call(fn, *args):
            barrier.wait()
            fn(*args)

        callers = [threading.Thread(target=call, args=(sa.load,)),
                   threading.Thread(target=call, args=(sb.focus_to, 1200))]
        started = time.monotonic()
        for t in callers:
            t.start()
        for t in callers:
            t.join()
        took = time.monotonic() - started
    assert testing.lens(b) == 1200 and loads(testing, a) == 1
    # One after the other would take at least 3 s.
    assert 1.5 <= took < 2.7


def test_a_thread_holding_the_session_is_refused_at_once(testing):
    location = testing.attach("LS-50")
    s = kestro.Session(location)
    outcomes = []

    def call_back_in():
        for call in (s.media_loaded, s.close, lambda: s.focus_to(5)):
            try:
                call()
            except kestro.ScannerError as e:
                outcomes.append(str(e))
        return "called back"

    # In a thread of its own, so that a wait for itself could not hang the run.
    holder = threading.Thread(target=lambda: outcomes.append(testing.hold_session(s, call_back_in)), daemon=True)
    holder.start()
    holder.join(10)
    assert not holder.is_alive()
    assert outcomes == ["this thread already holds the session, so it cannot wait for it"] * 3 + ["called back"]
    # Nothing was broken: the session goes on.
    assert s.focus_position() == testing.lens(location)
    s.close()


def test_another_thread_waits_for_a_held_session(testing):
    location = testing.attach("LS-50")
    s = kestro.Session(location)
    waited = []

    def while_held():
        other = threading.Thread(target=lambda: waited.append(s.media_loaded()))
        other.start()
        other.join(0.3)
        return other.is_alive(), other

    still_waiting, other = testing.hold_session(s, while_held)
    other.join(10)
    assert still_waiting and waited == [True]
    s.close()


@pytest.mark.parametrize("closer", [lambda s: s.close(), lambda s: s.__exit__(None, None, None)])
def test_closing_waits_for_a_running_call(testing, closer):
    location = testing.attach("LS-50", media="inserted")
    s = kestro.Session(location)
    testing.set_timing(location, load=0.6)
    loaded = []
    loader = threading.Thread(target=lambda: loaded.append(s.load()))
    loader.start()
    # Once the unit has the Load, the loader holds the session.
    deadline = time.monotonic() + 10
    while loads(testing, location) == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    closer(s)
    loader.join()
    # The load ran to its end before the close released the unit.
    assert loaded == [True]
    sent = [cdb[0] for cdb in testing.received(location)]
    assert sent[-1] == 0x17 and sent.count(0x17) == 1


DEADLOCK = "waiting for this session would deadlock: its holder waits for a session this thread holds"
RELEASE = 0x17


@pytest.mark.parametrize("ring", [2, 3])
def test_a_ring_of_holders_calling_the_next_session_refuses_one_at_once(testing, ring):
    """Each thread holds its own session and calls the next one's: a ring. The
    thread whose wait would close it gets ScannerError at once; the others get
    their answer once it lets go, and every session stays open and reserved."""
    locations = [testing.attach("LS-50", ports=(i + 1,), media="loaded") for i in range(ring)]
    sessions = [kestro.Session(loc) for loc in locations]
    barrier = threading.Barrier(ring)
    outcomes = [None] * ring

    def call_next(i):
        barrier.wait()
        try:
            return sessions[(i + 1) % ring].media_loaded()
        except kestro.ScannerError as e:
            return str(e)

    def hold(i):
        outcomes[i] = testing.hold_session(sessions[i], lambda: call_next(i))

    threads = [threading.Thread(target=hold, args=(i,), daemon=True) for i in range(ring)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    assert not any(t.is_alive() for t in threads)
    assert sorted(outcomes, key=str) == [True] * (ring - 1) + [DEADLOCK]
    for s, loc in zip(sessions, locations):
        assert s.media_loaded() is True
        assert testing.reserved(loc)
        assert RELEASE not in [cdb[0] for cdb in testing.received(loc)]
        s.close()


def test_progress_callables_calling_each_others_session_do_not_hang(testing):
    """The case as users meet it: two scans on two threads, each progress
    callable calling the other session. One call is refused, both scans run to
    their end, and both sessions go on."""
    a = testing.attach("LS-50", ports=(1,), media="loaded")
    b = testing.attach("LS-50", ports=(2,), media="loaded")
    sa, sb = kestro.Session(a), kestro.Session(b)
    barrier = threading.Barrier(2)
    refused, results = [], {}

    def progress_calling(other):
        first = []

        def progress(*_report):
            if first:
                return True
            first.append(True)
            barrier.wait()
            try:
                other.media_loaded()
            except kestro.ScannerError as e:
                refused.append(str(e))
            return True

        return progress

    def scan(name, s, other):
        results[name] = testing.scan_pass(s, dpi=500, progress=progress_calling(other))["complete"]

    threads = [threading.Thread(target=scan, args=("a", sa, sb), daemon=True),
               threading.Thread(target=scan, args=("b", sb, sa), daemon=True)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not any(t.is_alive() for t in threads)
    assert refused == [DEADLOCK]
    assert results == {"a": True, "b": True}
    assert sa.media_loaded() is True and sb.media_loaded() is True
    assert testing.reserved(a) and testing.reserved(b)
    sa.close()
    sb.close()


def test_a_callable_calling_another_idle_session_still_works(testing):
    a, b = testing.attach("LS-50", ports=(1,)), testing.attach("LS-50", ports=(2,), media="loaded")
    with kestro.Session(a) as sa, kestro.Session(b) as sb:
        assert testing.hold_session(sa, sb.media_loaded) is True
