#!/usr/bin/env bash
# Builds kestro into .venv and runs the example: list the scanners, open the
# first one (an emulated LS-50 with a loaded strip stands in when no scanner
# is attached), find its frames, scan one with infrared and dust removal, and
# write it as a 16-bit TIFF with a PNG contact sheet under build/example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python -m pip install -q --no-build-isolation -c scripts/constraints.txt . -C cmake.define.KESTRO_TESTING=ON -C build-dir=build/py-testing
exec .venv/bin/python examples/scan_frame.py --out build/example "$@"
