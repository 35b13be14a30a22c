"""Listing and opening on several threads at once. Every listing, and so every
Session(location), opens each unit that no session holds to ask who it is;
that must never make another thread's open of the unit fail, nor drop a unit
from a listing. On USB a second claim of the unit's interface fails; the
pass-through ports here admit one open handle at a time, as a still-image
driver that keeps its device to one opener does."""
import sys
import threading

import pytest

import kestro

LINKS = [("LS-50", "usb", {}), ("LS-4000", "scsi", {"exclusive": True})]
ROUNDS = 4000


def attach_two(testing, model, link, extra):
    if link == "usb":
        return [testing.attach(model, link, ports=(i + 1,)) for i in range(2)]
    return [testing.attach(model, link, **extra) for _ in range(2)]


@pytest.fixture(autouse=True)
def fine_switching():
    """The threads take turns often, so that their calls overlap often."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(interval)


def run_together(*bodies):
    """Runs each body ROUNDS times on a thread of its own, all at once, and
    answers what they raised (at most ten)."""
    raised = []
    start = threading.Barrier(len(bodies))

    def loop(body):
        start.wait()
        for _ in range(ROUNDS):
            try:
                body()
            except Exception as e:  # noqa: BLE001 - every failure is a finding
                if len(raised) < 10:
                    raised.append(f"{type(e).__name__}: {e}")

    threads = [threading.Thread(target=loop, args=(b,), daemon=True) for b in bodies]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads)
    return raised


def open_and_close(location):
    with kestro.Session(location) as s:
        s.media_loaded()


@pytest.mark.parametrize("model, link, extra", LINKS)
def test_two_threads_open_their_own_units_by_location(testing, model, link, extra):
    a, b = attach_two(testing, model, link, extra)
    assert run_together(lambda: open_and_close(a), lambda: open_and_close(b)) == []


@pytest.mark.parametrize("model, link, extra", LINKS)
def test_a_listing_never_fails_an_open_nor_loses_a_unit(testing, model, link, extra):
    a, b = attach_two(testing, model, link, extra)
    name = kestro.list_devices()[0].name
    device_b = kestro.list_devices()[1]

    def listing(opened, other):
        def body():
            listed = {d.location: d.name for d in kestro.list_devices()}
            # The unit the other thread opens is asked or, while its session
            # holds it, listed as in use; the other one is always asked.
            assert list(listed) == [a, b]
            assert listed[opened] == name or listed[opened].endswith("(in use)"), listed[opened]
            assert listed[other] == name, listed[other]
        return body

    def open_device_b():
        with kestro.Session.open(device_b) as s:
            s.media_loaded()

    assert run_together(lambda: open_and_close(a), listing(a, b)) == []
    assert run_together(open_device_b, listing(b, a)) == []


@pytest.mark.parametrize("model, link, extra", LINKS)
def test_a_held_unit_is_still_refused_at_once(testing, model, link, extra):
    a, _ = attach_two(testing, model, link, extra)
    with kestro.Session(a):
        sent = len(testing.received(a))

        def second():
            try:
                kestro.Session(a)
            except kestro.DeviceBusy as e:
                assert str(e) == "another session of this process holds the scanner"
            else:
                raise AssertionError("a second session opened")

        # Listings on another thread meanwhile change nothing: the held unit
        # is listed without being opened, and a second session is refused.
        assert run_together(second, kestro.list_devices) == []
        assert len(testing.received(a)) == sent
