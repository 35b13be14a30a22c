"""The baseline a user would otherwise reach for: OpenCV's cv2.inpaint
(Navier-Stokes and Telea, radius 3, one call per 16-bit colour plane) on the
frames clean_bench wrote, with a mask thresholded from the same infrared
plane. Prints its time and its error against the truth beside ours.

    python inpaint_baseline.py OUT_DIR
"""

import pathlib
import sys
import time

import cv2
import numpy as np

DUSTY = 0.98  # transmission below which a pixel counts as dusty
# The mask: infrared below this share of the frame's median infrared. Dust
# darker than that is masked; the crosstalk and grain of clean film stay
# above it. The same mask grown by one pixel is shown as well.
MASK_SHARE = 0.9
REPEATS = 3
METHODS = (("Navier-Stokes", cv2.INPAINT_NS), ("Telea", cv2.INPAINT_TELEA))


def rms(planes, truth, where):
    diffs = [(p[where].astype(np.float64) - t[where].astype(np.float64)) for p, t in zip(planes, truth)]
    return float(np.sqrt(np.mean(np.concatenate(diffs) ** 2)))


def changed(planes, dusty, where):
    return int(sum(np.count_nonzero(p[where] != d[where]) for p, d in zip(planes, dusty)))


def main():
    out = pathlib.Path(sys.argv[1])
    figures = {}
    for line in (out / "figures.txt").read_text().splitlines():
        name, one, allc, cores, count, peak, identical = line.split()
        figures[name] = dict(one=float(one), all=float(allc), cores=int(cores), count=int(count))
    print(f"\nOpenCV {cv2.__version__}: cv2.inpaint, radius 3, one call per colour plane, median of {REPEATS}")
    print("  16-bit planes are accepted by both methods and passed as uint16, unconverted.")
    print(f"  mask A: infrared < {MASK_SHARE} x the frame's median infrared; mask B: mask A grown by 1 pixel")
    print(f"  error: rms against the truth over the dusty pixels (dust transmission < {DUSTY}), 16-bit units;")
    print("  clean px changed: samples changed where the film has no dust (transmission 1)")
    for name in sorted(figures):
        d = out / name
        ch = ("red", "green", "blue")
        truth = [np.load(d / f"truth_{c}.npy") for c in ch]
        dusty = [np.load(d / f"dusty_{c}.npy") for c in ch]
        ours = [np.load(d / f"ours_{c}.npy") for c in ch]
        ir = np.load(d / "infrared.npy")
        tr = np.load(d / "transmission.npy")
        where = tr < DUSTY
        clean = tr >= 1.0
        mask_a = (ir < MASK_SHARE * np.median(ir)).astype(np.uint8) * 255
        mask_b = cv2.dilate(mask_a, np.ones((3, 3), np.uint8))
        fig = figures[name]
        ours_error = rms(ours, truth, where)
        print(f"\n[{name[5:]} %] dusty pixels {int(where.sum())}; mask A {int((mask_a > 0).sum())} pixels, "
              f"mask B {int((mask_b > 0).sum())}")
        print(f"  {'method':<46}{'time':>11}{'error':>9}{'clean px changed':>18}")
        print(f"  {'as scanned':<46}{'':>11}{rms(dusty, truth, where):>9.0f}")
        print(f"  {'kestro clean_frame, 1 thread':<46}{fig['one'] * 1e3:>8.1f} ms{ours_error:>9.0f}"
              f"{changed(ours, dusty, clean):>18}")
        print(f"  {'kestro clean_frame, ' + str(fig['cores']) + ' threads':<46}{fig['all'] * 1e3:>8.1f} ms"
              f"{'(same)':>9}")
        timing = {}
        errors = {}
        for mask_name, mask in (("A", mask_a), ("B", mask_b)):
            for label, flag in METHODS:
                times = []
                for _ in range(REPEATS):
                    start = time.perf_counter()
                    result = [cv2.inpaint(p, mask, 3, flag) for p in dusty]
                    times.append(time.perf_counter() - start)
                key = f"cv2.inpaint {label}, mask {mask_name}"
                timing[key] = sorted(times)[len(times) // 2]
                errors[key] = rms(result, truth, where)
                print(f"  {key + ', 3 planes':<46}{timing[key] * 1e3:>8.1f} ms{errors[key]:>9.0f}"
                      f"{changed(result, dusty, clean):>18}")
        fastest = min((k for k in timing if k.endswith("mask A")), key=timing.get)
        ratio = fig["all"] / timing[fastest]
        verdict = "met" if ratio <= 0.2 else "NOT met"
        note = f" (target <= 0.2 at 0.1 %: {verdict})" if name == "dust-0.1" else ""
        print(f"  time, all-core clean_frame / {fastest} (the faster on mask A): {ratio:.3f}{note}")
        best = min((k for k in errors if k.endswith("mask A")), key=errors.get)
        verdict = "below" if ours_error < errors[best] else "NOT below"
        print(f"  error, ours {ours_error:.0f} vs {best} {errors[best]:.0f} (the lower on mask A): {verdict}")


if __name__ == "__main__":
    main()
