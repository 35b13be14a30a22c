"""Packs an installed tree of the cross-built module into a wheel.

    python make_wheel.py STAGE_DIR OUT_DIR TAG

STAGE_DIR is what `cmake --install` wrote (the module, the DLLs beside it and
kestro-stubs/); the project's name, version, summary and requirements come
from pyproject.toml. Prints the wheel's path.
"""

import base64
import hashlib
import pathlib
import sys
import tomllib
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def main() -> int:
    stage, out_dir, tag = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3]
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    name, version = project["name"], project["version"]
    info = f"{name}-{version}.dist-info"

    metadata = [
        "Metadata-Version: 2.1",
        f"Name: {name}",
        f"Version: {version}",
        f"Summary: {project['description']}",
        f"Requires-Python: {project['requires-python']}",
    ]
    metadata += [f"Requires-Dist: {dep}" for dep in project.get("dependencies", [])]
    wheel = ["Wheel-Version: 1.0", "Generator: kestro .ci/make_wheel.py", "Root-Is-Purelib: false", f"Tag: {tag}"]

    files = sorted(p for p in stage.rglob("*") if p.is_file())
    if not any(p.name.startswith(f"{name}.") and p.suffix == ".pyd" for p in files):
        print(f"make_wheel: no {name}.pyd in {stage}", file=sys.stderr)
        return 1
    out_dir.mkdir(parents=True, exist_ok=True)
    target = out_dir / f"{name}-{version}-{tag}.whl"
    records = []
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as zf:
        for path in files:
            arcname = path.relative_to(stage).as_posix()
            data = path.read_bytes()
            zf.writestr(arcname, data)
            records.append(record_line(arcname, data))
        for arcname, text in ((f"{info}/METADATA", metadata), (f"{info}/WHEEL", wheel)):
            data = ("\n".join(text) + "\n").encode()
            zf.writestr(arcname, data)
            records.append(record_line(arcname, data))
        records.append(f"{info}/RECORD,,")
        zf.writestr(f"{info}/RECORD", "\n".join(records) + "\n")
    print(target)
    return 0


if __name__ == "__main__":
    sys.exit(main())
