import gc
import os
import sys
import tracemalloc

import pytest

import kestro

BLOCKS, CYCLES = 8, 250


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def cycle(location, device):
    """Opens a session one of the two ways, runs every unit method and the
    error paths (a library error, an argument error, a closed session), and
    closes it."""
    s = kestro.Session(location) if device is None else kestro.Session.open(device)
    with s:
        s.media_loaded()
        s.stage()
        s.load()
        s.autofocus(40, 18000)
        s.focus_to(s.focus_position())
        try:
            s.focus_to(1001)
        except kestro.UnsupportedError:
            pass
        try:
            s.focus_to(-1)
        except OverflowError:
            pass
    try:
        s.eject()
    except kestro.ScannerError:
        pass


def block(testing):
    # The emulated bus records every transfer and call it carries; a fresh
    # unit on a fresh bus for each block keeps most of that record out of
    # the figures.
    testing.detach_all()
    location = testing.attach("LS-50")
    (device,) = kestro.list_devices()
    for i in range(CYCLES):
        cycle(location, device if i % 2 else None)
        testing.clear_received(location)


@pytest.mark.skipif(sys.platform == "win32", reason="reads the resident size from /proc, which Windows has not")
def test_many_sessions_keep_memory_flat(testing):
    block(testing)  # warm up: allocator pools, type caches
    gc.collect()
    resident = resident_bytes()
    tracemalloc.start()
    try:
        for _ in range(BLOCKS):
            block(testing)
        gc.collect()
        python_grown = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    resident_grown = resident_bytes() - resident
    print(f"over {BLOCKS * CYCLES} sessions: resident memory grew {resident_grown} bytes, "
          f"Python's own allocations {python_grown} bytes")
    # A library session left behind costs over 5 kB: 2,000 of them over 10 MB.
    # The bus's record of the calls on it still grows a little.
    assert resident_grown < 8 * 1024 * 1024
    # A Session object, an exception or a string left behind once per
    # session: at least 24 bytes each, 48 kB in all.
    assert python_grown < 16 * 1024
