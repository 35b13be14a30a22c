"""The pass of pipeline_bench, run from Python with a progress callable.

The same frame (a 4000-dpi 35 mm frame, red, green, blue and infrared windows
of 16-bit samples) from an emulated unit on the emulated USB bus at 40 MB/s
with 0.25 ms of turnaround per READ, on the steady clock, through
kestro._testing.scan_pass with a progress callable that does a little work
on every report (keeps the report, works out the fraction done and formats a
status line). Prints one "pass ..." line per timed pass, a "median ..." line
and the wall-time ratio against its target; exits 1 when it is missed.

    python_pass.py [model] [passes]   model: LS-50 (default) or LS-5000;
                                      passes: timed passes after one warm-up (default 5)

wall is the scan_pass call from start to return; that includes copying the
four planes into the bytes objects the testing entry answers, which the
"to_last_report" figure (the call's start to the last progress report, made
once the last block is decoded) leaves out. link is the emulated link's own
time: the pass's bytes at 40 MB/s plus one turnaround per READ (one progress
report per READ that delivered data).
"""

import ctypes
import statistics
import sys
import time

import kestro
import kestro._testing as testing

BYTES_PER_SECOND = 40_000_000
TURNAROUND = 0.00025
PIXELS, LINES = 3946, 5782
RECT = (0, 0, LINES, PIXELS)  # top, left, bottom, right: as pipeline_bench
DPI = 4000
WALL_TARGET = 1.07


def quiet_timers():
    # As pipeline_bench: the emulated link waits with real sleeps, and the
    # pass's reader thread inherits this thread's timer slack (50 us by
    # default, 1 ns here). PR_SET_TIMERSLACK is 29.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(29, ctypes.c_ulong(1), 0, 0, 0)
    except (OSError, AttributeError):
        pass


class Progress:
    """Keeps every report and formats a status line from it."""

    def __init__(self):
        self.reports = []
        self.last_report = 0.0
        self.line = ""

    def __call__(self, stage, pass_number, received, total):
        self.last_report = time.perf_counter()
        self.reports.append((received, total))
        fraction = received / total if total else 1.0
        self.line = f"{stage} pass {pass_number}: {fraction:6.1%} ({received >> 20} of {total >> 20} MiB)"
        return None  # anything but False lets the pass go on


def one_pass(session):
    progress = Progress()
    start = time.perf_counter()
    result = testing.scan_pass(session, rect=RECT, dpi=DPI, infrared=True, progress=progress)
    end = time.perf_counter()
    if not result["complete"] or result["pixels"] != PIXELS or result["lines"] != LINES:
        raise SystemExit("python_pass: the pass did not fill the frame")
    if len(result["planes"]) != 3 or result["infrared"] is None:
        raise SystemExit("python_pass: the pass did not answer four planes")
    total = result["total"]
    reads = len(progress.reports)
    link = total / BYTES_PER_SECOND + reads * TURNAROUND
    return {
        "wall_ms": 1e3 * (end - start),
        "to_last_report_ms": 1e3 * (progress.last_report - start),
        "link_ms": 1e3 * link,
        "wall_ratio": (end - start) / link,
        "last_report_ratio": (progress.last_report - start) / link,
        "reports": reads,
        "bytes": total,
    }


def show(label, figures):
    print(label, " ".join(f"{k}={v:.4f}" if isinstance(v, float) else f"{k}={v}" for k, v in figures.items()))


def main():
    model = sys.argv[1] if len(sys.argv) > 1 else "LS-50"
    passes = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    quiet_timers()
    location = testing.attach(model)
    testing.set_link_rate(location, BYTES_PER_SECOND, TURNAROUND)
    # The warm-up pass makes the film's samples; the timed passes read the
    # same pass from what the unit kept.
    testing.keep_passes(location, True)
    runs = []
    with kestro.Session(location) as session:
        for i in range(passes + 1):
            figures = one_pass(session)
            # Drops the bus's record of the pass's transfers (their bytes too).
            testing.clear_received(location)
            if i == 0:
                continue
            show("pass", figures)
            sys.stdout.flush()
            runs.append(figures)
    median = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
    show("median", median)
    ok = median["wall_ratio"] <= WALL_TARGET
    print()
    print(f"medians of {passes} passes (after one warm-up), {model}, from Python with a progress callable:")
    print(f"{'wall / link-only time, progress callable':<44} {median['wall_ratio']:10.4f}  "
          f"target <= {WALL_TARGET}  {'met' if ok else 'MISSED'}")
    print(f"(to the last progress report, before the planes are copied out: "
          f"{median['last_report_ratio']:.4f}; {median['reports']:.0f} reports a pass)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
