"""The example (examples/scan_frame.py) run against an emulated unit: the files
it writes open, and hold what it says they do."""
import importlib.util
import sys
from pathlib import Path

import numpy as np
import tifffile
from PIL import Image

import kestro

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "scan_frame.py"


def load_example():
    spec = importlib.util.spec_from_file_location("scan_frame_example", EXAMPLE)
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    return example


def test_the_example_attaches_a_unit_and_writes_an_rgb_tiff_and_a_contact_sheet(testing, tmp_path):
    said = []
    outputs = load_example().run(tmp_path / "out", say=said.append)

    assert said[0].startswith("no scanner found; attaching an emulated LS-50")
    assert [d.name for d in kestro.list_devices()] == ["Nikon LS-50 ED"]
    assert outputs.tiff.parent == outputs.sheet.parent == tmp_path / "out"
    assert any(str(outputs.tiff) in line for line in said)
    assert any(str(outputs.sheet) in line for line in said)

    # At the optical resolution one film address is one pixel. The rows run
    # across the strip (left to right of the frame) and the columns along it
    # (top to bottom), so a 35 mm frame is written wider than tall.
    top, left, bottom, right = outputs.frame
    assert outputs.dpi == 4000
    with tifffile.TiffFile(outputs.tiff) as tif:
        page = tif.pages[0]
        image = page.asarray()
        assert image.shape == (right - left, bottom - top, 3)
        assert image.shape[1] > image.shape[0]
        assert image.dtype == np.uint16
        assert page.photometric == tifffile.PHOTOMETRIC.RGB
        profile = page.tags["InterColorProfile"].value
    assert image.max() > 255  # 16-bit samples, not 8-bit ones widened
    with kestro.Session.open(kestro.list_devices()[0]) as session:
        assert bytes(profile) == session.nikon_profile("negative")

    with Image.open(outputs.sheet) as sheet:
        assert sheet.format == "PNG" and sheet.mode == "RGB"
        width, height = sheet.size
        assert 0 < height < width <= 1200
        pixels = np.asarray(sheet)
    assert pixels.std() > 10  # the frames show, not an empty sheet


def test_without_a_scanner_or_the_test_build_it_says_so(tmp_path, monkeypatch):
    example = load_example()
    monkeypatch.setattr(kestro, "list_devices", lambda: [])
    monkeypatch.delattr(kestro, "_testing")
    monkeypatch.delitem(sys.modules, "kestro._testing")  # as in a release build
    said = []
    assert example.run(tmp_path, say=said.append) is None
    assert said == ["no scanner found"]
