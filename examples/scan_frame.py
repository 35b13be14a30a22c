"""Scan one frame end to end.

Lists the scanners kestro can reach and opens the first one, finds the frames
on whatever is loaded, scans the first frame with its infrared plane and dust
removal while a progress bar follows each pass, and writes:

- the frame as a 16-bit RGB TIFF with the unit's ICC profile for the film
  embedded (the samples as the unit delivered them: a negative stays a
  negative, for the profile to turn into colours);
- a small PNG contact sheet of every frame found.

When no scanner is attached and the module was built for tests, an emulated
LS-50 with a loaded strip is attached first so that there is something to
scan.

    python examples/scan_frame.py [--out DIR] [--film FILM] [--dpi DPI]

The module itself needs only NumPy; this example also uses tifffile, Pillow
and tqdm.
"""

import argparse
import functools
import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import tifffile
from PIL import Image, ImageDraw
from tqdm import tqdm

import kestro

FILMS = ("positive", "negative", "kodachrome", "mono")
SHEET_COLUMNS = 4
CELL = 280  # contact sheet cell width in pixels: four across stay under 1200
GAP = 10
LABEL = 20


@dataclass
class Outputs:
    tiff: Path
    sheet: Path
    frame: tuple  # (top, left, bottom, right) in film addresses
    dpi: int


class PassBars:
    """A progress callable for kestro: one tqdm bar per pass.

    kestro calls it after every block of a pass with the stage ("discover",
    "meter" or "scan"), the metering pass number (0 outside metering), the
    bytes received so far and the bytes of the whole pass. Returning nothing
    lets the pass go on; returning False would cancel it.
    """

    def __init__(self):
        self.bar = None
        self.key = None
        self.seen = 0

    def __call__(self, stage, number, received, total):
        key = (stage, number)
        if key != self.key or received < self.seen:
            self.close()
            label = f"{stage} pass {number}" if stage == "meter" else stage
            self.bar = tqdm(total=total, desc=f"{label:<12}", unit="B", unit_scale=True, unit_divisor=1024)
            self.key, self.seen = key, 0
        self.bar.update(received - self.seen)
        self.seen = received

    def close(self):
        if self.bar is not None:
            self.bar.close()
        self.bar, self.key, self.seen = None, None, 0

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def first_scanner(film, say):
    """The first scanner kestro reaches, attaching an emulated one if need be."""
    devices = kestro.list_devices()
    if not devices:
        try:
            from kestro import _testing
        except ImportError:
            return None
        kind = "slide" if film in ("positive", "kodachrome") else "negative"
        say(f"no scanner found; attaching an emulated LS-50 on USB with a loaded strip of {kind} film")
        _testing.attach("LS-50", bus="1", ports=(2,), film={"kind": kind, "frames": 6})
        devices = kestro.list_devices()
    for device in devices:
        say(f"{device.location}\t{device.name}")
    return devices[0]


def rgb(planes):
    """The red, green and blue planes of a result stacked as (rows, cols, 3).

    A plane's rows run across the strip and its columns along it, so an
    array row is a line along the film and a 35 mm frame comes out wider
    than tall: the frame as it looks on a strip held level.
    """
    return np.dstack([planes["red"], planes["green"], planes["blue"]])


def write_tiff(path, result, profile):
    image = rgb(result.colors)
    tifffile.imwrite(path, image, photometric="rgb", iccprofile=profile,
                     resolution=(result.dpi, result.dpi), resolutionunit="INCH",
                     software="kestro example")
    return image.shape


def thumbnail_crops(discovery):
    """Each found frame cut out of the discovery's thumbnail.

    Frames found on a thumbnail span the width the thumbnail pass took
    across the strip, so each crop keeps every row; along the strip,
    `addresses_per_column` (measured on this pass) turns the frame's ends
    into columns.
    """
    strip = rgb(discovery.thumbnail)
    scale = discovery.addresses_per_column
    cols = strip.shape[1]
    crops = []
    for top, _, bottom, _ in discovery.frames:
        first, end = min(cols, int(top / scale)), min(cols, int(np.ceil(bottom / scale)))
        crops.append(strip[:, first:end])
    return crops


def preview_crops(session, discovery, exposures):
    """Each found frame scanned small, for units whose discovery takes no
    thumbnail. They reuse the exposures of the frame already scanned and hold
    the focus, so each is a single quick pass."""
    caps = session.capabilities
    low = max(caps.x_dpi_range[0], caps.y_dpi_range[0])
    high = min(caps.x_dpi_range[1], caps.y_dpi_range[1])
    colour = {k: v for k, v in exposures.items() if k != "infrared"}
    crops = []
    for frame in discovery.frames:
        length = max(1, frame[2] - frame[0])
        dpi = min(high, max(low, caps.optical_dpi * CELL // length))
        crops.append(rgb(session.scan_frame(frame, dpi=dpi, exposures=colour, focus="hold").colors))
    return crops


def contact_sheet(path, crops, negative):
    """An 8-bit PNG of the crops in rows of four, numbered.

    One level stretch per channel over all frames (the film between them
    left out), so frames compare; a negative is inverted for viewing.
    """
    samples = np.concatenate([c.reshape(-1, 3) for c in crops] + [np.zeros((0, 3), np.uint16)])
    low = np.percentile(samples, 0.5, axis=0) if samples.size else np.zeros(3)
    high = np.maximum(np.percentile(samples, 99.5, axis=0), low + 1) if samples.size else np.full(3, 65535.0)
    height = max((c.shape[0] * CELL // max(1, c.shape[1]) for c in crops if c.size), default=CELL)
    columns = min(SHEET_COLUMNS, len(crops))
    lines = -(-len(crops) // columns)
    sheet = Image.new("RGB", (GAP + columns * (CELL + GAP), GAP + lines * (height + LABEL + GAP)), "white")
    draw = ImageDraw.Draw(sheet)
    for i, crop in enumerate(crops):
        x = GAP + (i % columns) * (CELL + GAP)
        y = GAP + (i // columns) * (height + LABEL + GAP)
        if crop.size:
            v = np.clip((crop - low) / (high - low), 0.0, 1.0)
            if negative:
                v = 1.0 - v
            tile = Image.fromarray((v ** (1 / 2.2) * 255 + 0.5).astype(np.uint8), "RGB")
            tile.thumbnail((CELL, height))
            sheet.paste(tile, (x, y))
        draw.rectangle((x - 1, y - 1, x + CELL, y + height), outline="gray")
        draw.text((x, y + height + 3), str(i + 1), fill="black")
    sheet.save(path)
    return sheet.size


def run(out_dir, film="negative", dpi=None, say=functools.partial(print, flush=True)):
    """Scan the first frame of the first scanner into `out_dir`."""
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    device = first_scanner(film, say)
    if device is None:
        say("no scanner found")
        return None

    with kestro.Session.open(device) as session:
        caps = session.capabilities
        say(f"opened {device.name} ({caps.model or caps.product}, {caps.optical_dpi} dpi optical, "
            f"frames found by {caps.framing})")
        if not session.media_loaded() and not session.load():
            say("nothing is loaded")
            return None

        with PassBars() as bars:
            discovery = session.discover_frames(progress=bars)
        if not discovery.frames:
            say("no frames found")
            return None
        say(f"found {len(discovery.frames)} frames")

        frame = discovery.frames[0]
        with PassBars() as bars:
            result = session.scan_frame(frame, dpi=dpi, infrared=True, clean=True, progress=bars)
        state = "" if result.complete else f", incomplete: {result.blocks} blocks arrived"
        say(f"scanned frame 1 {frame} at {result.dpi} dpi: focus {result.focused}, "
            f"{result.cleaned} pixels cleaned{state}")

        profile = session.nikon_profile(film)
        tiff = out_dir / "frame1.tif"
        shape = write_tiff(tiff, result, profile)

        crops = thumbnail_crops(discovery) if discovery.thumbnail else preview_crops(
            session, discovery, result.exposures)
        sheet = out_dir / "contact_sheet.png"
        size = contact_sheet(sheet, crops, negative=film == "negative")

    with_profile = f"{film} ICC profile embedded" if profile else f"no ICC profile for {film} film on this unit"
    say(f"wrote {tiff} ({shape[1]} x {shape[0]} pixels, 16-bit RGB, {with_profile})")
    say(f"wrote {sheet} ({size[0]} x {size[1]} pixels, {len(crops)} frames)")
    return Outputs(tiff=tiff, sheet=sheet, frame=frame, dpi=result.dpi)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", default="kestro-example", help="folder for the files (made if missing)")
    parser.add_argument("--film", default="negative", choices=FILMS, help="film type, for the ICC profile")
    parser.add_argument("--dpi", type=int, default=None, help="scan resolution (default: the unit's optical)")
    args = parser.parse_args(argv)
    try:
        outputs = run(args.out, film=args.film, dpi=args.dpi)
    except kestro.ScannerError as e:
        print(f"{type(e).__name__}: {e}", file=sys.stderr)
        return 1
    return 0 if outputs else 1


if __name__ == "__main__":
    sys.exit(main())
