"""The baseline a user would otherwise reach for: OpenCV's cv2.inpaint
(Navier-Stokes and Telea, radius 3, one call per 16-bit colour plane) on the
frames clean_bench wrote, with a mask thresholded from the same infrared
plane. Two modes:

    python inpaint_baseline.py --serve OUT_DIR CORES
        The OpenCV side of clean_bench's timing, kept alive beside it: each
        line "time FRAME ns|telea 1|all" runs one cv2.inpaint of the frame
        with mask A and answers "SECONDS SAME". On one thread
        (cv2.setNumThreads(1)) the call is timed as it is; on all cores the
        frame is cut into CORES strips of rows that overlap by OVERLAP rows
        on either side, inpainted on a thread pool (cv2 releases the GIL) and
        the strips' inner rows put together. The overlap is wide enough for
        the strips to give exactly the one-thread result: SAME is 1 when they
        did (checked outside the timing), 0 when not, - on one thread.

    python inpaint_baseline.py OUT_DIR
        Errors against the truth and the samples changed on clean film, for
        ours and for both methods with both masks, beside the times
        clean_bench measured.
"""

import pathlib
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import cv2
import numpy as np

DUSTY = 0.98  # transmission below which a pixel counts as dusty
# The mask: infrared below this share of the frame's median infrared. Dust
# darker than that is masked; the crosstalk and grain of clean film stay
# above it. The same mask grown by one pixel is shown as well.
MASK_SHARE = 0.9
METHODS = (("Navier-Stokes", cv2.INPAINT_NS), ("Telea", cv2.INPAINT_TELEA))
RADIUS = 3
OVERLAP = 32  # rows each strip reaches past its own on either side
BLUR_SIGMA = 1.5  # of the grain-insensitive error
CHANNELS = ("red", "green", "blue")


def inpaint_serial(planes, mask, flag):
    return [cv2.inpaint(p, mask, RADIUS, flag) for p in planes]


def inpaint_strips(planes, mask, flag, pool, strips):
    """Each plane cut into `strips` strips of rows, each inpainted with
    OVERLAP more rows on either side, its own rows kept."""
    rows = mask.shape[0]
    cuts = [rows * i // strips for i in range(strips + 1)]
    out = [np.empty_like(p) for p in planes]

    def strip(plane, a, b):
        a0, b0 = max(0, a - OVERLAP), min(rows, b + OVERLAP)
        result = cv2.inpaint(planes[plane][a0:b0], mask[a0:b0], RADIUS, flag)
        out[plane][a:b] = result[a - a0:b - a0]

    jobs = [pool.submit(strip, c, cuts[i], cuts[i + 1]) for c in range(len(planes)) for i in range(strips)]
    for job in jobs:
        job.result()
    return out


def find_masks(ir):
    mask_a = (ir < MASK_SHARE * np.median(ir)).astype(np.uint8) * 255
    return mask_a, cv2.dilate(mask_a, np.ones((3, 3), np.uint8))


class Errors:
    """Errors against the truth over the dusty pixels, 16-bit units, the
    three colour planes pooled:
    rms     root mean square of the difference;
    blurred rms of the difference after a Gaussian blur (sigma BLUR_SIGMA),
            which the grain of the truth and of a repair mostly averages out;
    speck   mean over specks (8-connected dusty areas) and channels of the
            magnitude of each speck's mean difference."""

    def __init__(self, truth, where):
        self.truth = [t.astype(np.float32) for t in truth]
        self.where = where
        count, labels = cv2.connectedComponents(where.astype(np.uint8), connectivity=8, ltype=cv2.CV_32S)
        self.specks = count - 1
        self.labels = labels[where]
        self.sizes = np.bincount(self.labels, minlength=count)[1:]

    def __call__(self, planes):
        sq = blurred = speck = 0.0
        for p, t in zip(planes, self.truth):
            diff = p.astype(np.float32) - t
            d = diff[self.where].astype(np.float64)
            sq += float(np.sum(d * d))
            b = cv2.GaussianBlur(diff, (0, 0), BLUR_SIGMA)[self.where].astype(np.float64)
            blurred += float(np.sum(b * b))
            sums = np.bincount(self.labels, weights=d, minlength=self.specks + 1)[1:]
            speck += float(np.sum(np.abs(sums / self.sizes)))
        n = len(planes) * int(self.where.sum())
        return np.sqrt(sq / n), np.sqrt(blurred / n), speck / (len(planes) * self.specks)


def changed(planes, dusty, where=None):
    if where is None:
        return int(sum(np.count_nonzero(p != d) for p, d in zip(planes, dusty)))
    return int(sum(np.count_nonzero(p[where] != d[where]) for p, d in zip(planes, dusty)))


def read_figures(out):
    lines = (out / "figures.txt").read_text().splitlines()
    head = dict(f.split("=") for f in lines[0].split())
    frames = {}
    for line in lines[1:]:
        fields = dict(f.split("=") for f in line.split())
        frames[fields.pop("frame")] = fields
    return int(head["runs"]), int(head["cores"]), frames


def load(d, prefix):
    return [np.load(d / f"{prefix}_{c}.npy") for c in CHANNELS]


def serve(out, cores):
    """Answers clean_bench's timing requests on stdin until "quit"."""
    cv2.setNumThreads(1)
    pool = ThreadPoolExecutor(max_workers=cores)
    frames = {}
    flags = dict(ns=cv2.INPAINT_NS, telea=cv2.INPAINT_TELEA)
    checked = {}
    print(f"ready OpenCV {cv2.__version__}, NumPy {np.__version__}, mask A, radius {RADIUS}; all cores: {cores} "
          f"strips of rows, {OVERLAP} rows of overlap, on {cores} Python threads; NumPy huge pages "
          f"{'on' if np._core.multiarray._get_madvise_hugepage() else 'off'}", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words or words[0] == "quit":
            break
        _, name, method, threads = words
        if name not in frames:
            d = out / name
            frames[name] = (load(d, "dusty"), find_masks(np.load(d / "infrared.npy"))[0])
        dusty, mask = frames[name]
        flag = flags[method]
        if threads == "1":
            start = time.perf_counter()
            inpaint_serial(dusty, mask, flag)
            seconds, same = time.perf_counter() - start, "-"
        else:
            start = time.perf_counter()
            stripped = inpaint_strips(dusty, mask, flag, pool, cores)
            seconds = time.perf_counter() - start
            key = (name, method)
            if key not in checked:
                serial = inpaint_serial(dusty, mask, flag)
                checked[key] = all(np.array_equal(a, b) for a, b in zip(serial, stripped))
            same = "1" if checked[key] else "0"
        print(f"{seconds!r} {same}", flush=True)
    pool.shutdown()


def report(out):
    """Errors of ours and of OpenCV's against the truth."""
    runs, cores, frames = read_figures(out)
    print(f"\nErrors against the truth. OpenCV {cv2.__version__}: cv2.inpaint, radius {RADIUS}, one call per colour "
          "plane, uint16 planes passed unconverted.")
    print(f"  mask A: infrared < {MASK_SHARE} x the frame's median infrared; mask B: mask A grown by 1 pixel.")
    print(f"  times: clean_bench's medians of {runs} repetitions on 1 and {cores} cores, the sides in turn (ours: as "
          "scan_frame cleans, its buffers made and freed in the call;")
    print("    OpenCV: Navier-Stokes, mask A; its times exclude finding the mask, shown separately; ours include "
          "finding the dust).")
    print(f"  errors over the dusty pixels (dust transmission < {DUSTY}), 16-bit units: rms; blurred = rms after a "
          f"Gaussian blur, sigma {BLUR_SIGMA},")
    print("    of the difference (grain-insensitive: our repair adds film grain by design); speck = mean |mean error|")
    print("    per speck (8-connected dusty area). changed: samples changed on the frame's clean film (no dust at all")
    print("    on the pixel); far: of those, on clean film more than 1 pixel from any dust.")

    verdicts = []
    for name in ("dust-0.1", "dust-0.5"):
        fig = frames[name]
        d = out / name
        truth, dusty, ours = load(d, "truth"), load(d, "dusty"), load(d, "ours")
        ir = np.load(d / "infrared.npy")
        tr = np.load(d / "transmission.npy")
        where, clean = tr < DUSTY, tr >= 1.0
        far = clean & (cv2.dilate((~clean).astype(np.uint8), np.ones((3, 3), np.uint8)) == 0)
        start = time.perf_counter()
        mask_a, mask_b = find_masks(ir)
        mask_s = time.perf_counter() - start
        errors = Errors(truth, where)

        print(f"\n[{name[5:]} %] dusty pixels {int(where.sum())} in {errors.specks} specks; mask A "
              f"{int((mask_a > 0).sum())} pixels, mask B {int((mask_b > 0).sum())}; finding both masks takes "
              f"{mask_s * 1e3:.1f} ms (not in OpenCV's times)")
        print(f"  {'method':<34}{'1 core':>11}{'all cores':>12}{'rms':>7}{'blurred':>9}{'speck':>8}"
              f"{'changed':>9}{'far':>5}")
        e = errors(dusty)
        print(f"  {'as scanned':<34}{'':>23}{e[0]:>7.0f}{e[1]:>9.0f}{e[2]:>8.0f}")
        ours_e = errors(ours)
        print(f"  {'kestro clean_frame':<34}{float(fig['one']) * 1e3:>8.1f} ms{float(fig['all']) * 1e3:>9.1f} ms"
              f"{ours_e[0]:>7.0f}{ours_e[1]:>9.0f}{ours_e[2]:>8.0f}"
              f"{changed(ours, dusty, clean):>9}{changed(ours, dusty, far):>5}")
        errs = {}
        for mask_name, mask in (("A", mask_a), ("B", mask_b)):
            for label, flag in METHODS:
                key = f"cv2.inpaint {label}, mask {mask_name}"
                serial = inpaint_serial(dusty, mask, flag)
                errs[key] = errors(serial)
                timed = key == "cv2.inpaint Navier-Stokes, mask A" and float(fig["ns_one"]) > 0
                times = (f"{float(fig['ns_one']) * 1e3:>8.1f} ms{float(fig['ns_all']) * 1e3:>9.1f} ms" if timed
                         else f"{'':>23}")
                print(f"  {key:<34}{times}{errs[key][0]:>7.0f}{errs[key][1]:>9.0f}{errs[key][2]:>8.0f}"
                      f"{changed(serial, dusty, clean):>9}{changed(serial, dusty, far):>5}")
        for i, measure in enumerate(("rms", "blurred", "speck")):
            best = min(errs, key=lambda k: errs[k][i])
            verdict = "below" if ours_e[i] < errs[best][i] else "NOT below"
            print(f"  error ({measure}), ours {ours_e[i]:.0f} vs {best} {errs[best][i]:.0f} "
                  f"(the lowest of OpenCV's): {verdict}")
            verdicts.append(f"{name}: error ({measure}) {ours_e[i]:.0f} vs {errs[best][i]:.0f}: {verdict}")

    # Film without dust: every change is damage.
    d = out / "dust-free"
    dusty = load(d, "dusty")
    mask_a, mask_b = find_masks(np.load(d / "infrared.npy"))
    print(f"\n[dust-free film] samples changed: kestro clean_frame {frames['dust-free']['changed']} "
          f"(rebuilt {frames['dust-free']['count']} pixels)")
    for mask_name, mask in (("A", mask_a), ("B", mask_b)):
        for label, flag in METHODS:
            print(f"  cv2.inpaint {label}, mask {mask_name} ({int((mask > 0).sum())} pixels masked): "
                  f"{changed(inpaint_serial(dusty, mask, flag), dusty)}")
    print()
    for v in verdicts:
        print("verdict:", v)


def main():
    if sys.argv[1] == "--serve":
        serve(pathlib.Path(sys.argv[2]), int(sys.argv[3]))
    else:
        report(pathlib.Path(sys.argv[1]))


if __name__ == "__main__":
    main()
