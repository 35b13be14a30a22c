#!/usr/bin/env bash
# Builds kestro into .venv and runs the example: list the scanners and print
# them (an emulated unit stands in when no scanner is attached).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python -m pip install -q --no-build-isolation . -C cmake.define.KESTRO_TESTING=ON -C build-dir=build/py-testing
exec .venv/bin/python examples/list_scanners.py
