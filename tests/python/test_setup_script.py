"""The set-up script on a machine without Python 3.13: it stops with its
message alone, and goes no further."""
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SYSTEM_PATH = "/usr/bin:/bin"


@pytest.mark.skipif(sys.platform == "win32" or shutil.which("dpkg-query") is None,
                    reason="the set-up is for Debian machines")
@pytest.mark.skipif(shutil.which("python3.13", path=SYSTEM_PATH) is not None,
                    reason="this machine's system path has a Python 3.13")
def test_without_python_3_13_the_set_up_stops_with_its_message(tmp_path):
    # A copy of the script in a checkout of its own, which has no venv yet,
    # run where neither python3.13 nor pyenv can be found.
    (tmp_path / "scripts").mkdir()
    shutil.copy(ROOT / "scripts" / "setup.sh", tmp_path / "scripts" / "setup.sh")
    shutil.copy(ROOT / "scripts" / "constraints.txt", tmp_path / "scripts" / "constraints.txt")
    run = subprocess.run(["bash", str(tmp_path / "scripts" / "setup.sh")], capture_output=True, text=True,
                         env={"PATH": SYSTEM_PATH, "HOME": str(tmp_path)}, timeout=600)
    assert run.returncode != 0
    assert run.stderr.splitlines() == ["no Python 3.13 found (python3.13 on PATH, or pyenv's 3.13)"]
    assert not (tmp_path / ".venv").exists()
