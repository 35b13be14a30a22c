"""Scans a fixed set of frames on emulated units and prints one line per plane:
model, plane name, shape and SHA-256 of its samples. Two builds that decode,
meter and clean alike print the same lines. Needs the test build's module.

    python plane_hashes.py
"""

import hashlib
import sys

import numpy as np

import kestro
from kestro import _testing

# Two units on each link; every scan meters on the host and cleans with the
# infrared plane, so the numbers cover decoding, metering and cleaning.
SCANS = [
    ("LS-50", "usb", dict(dpi=300, clean=True)),
    ("LS-5000", "usb", dict(dpi=600, infrared=True, focus="hold")),
    ("LS-4000", "scsi", dict(dpi=300, clean=True)),
    ("LS-9000", "scsi", dict(dpi=300, clean=True, focus="hold")),
]


def digest(array):
    data = np.ascontiguousarray(array, dtype="<u2")
    return hashlib.sha256(data.tobytes()).hexdigest()


def main():
    print("devices without units:", kestro.list_devices(), file=sys.stderr)
    for model, link, kwargs in SCANS:
        _testing.detach_all()
        location = _testing.attach(model, link)
        with kestro.Session(location) as session:
            frame = session.discover_frames().frames[1]
            result = session.scan_frame(frame, **kwargs)
        assert result.complete, f"{model}: the pass did not complete"
        planes = dict(result.colors)
        if result.ir is not None:
            planes["infrared"] = result.ir
        for name in sorted(planes):
            plane = planes[name]
            print(f"{model} {link} {name} {plane.shape[0]}x{plane.shape[1]} {digest(plane)}")
        print(f"{model} {link} exposures {sorted(result.exposures.items())} cleaned {result.cleaned}")
    _testing.detach_all()


if __name__ == "__main__":
    main()
