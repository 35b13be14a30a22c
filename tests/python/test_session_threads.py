"""The lock order: no thread waits for a session lock while it holds the
interpreter lock, calls on one Session run one at a time, calls on two run at
once, and a thread that holds a session is refused at once if it calls it
again. The emulated units run on the steady clock, so their slowness is real
time; every time bound here leaves a wide margin."""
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
