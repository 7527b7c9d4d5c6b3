"""Names of the builds' extension modules, shared by the build script and the loader.

A module's name identifies what it was built from: its suffix is a digest of the build's
sources, flags and toolchain, so two different builds can share a process (each registers
its own operator namespace) while a copy of the same build keeps the same name. The build
writes the names it produced into `RECORD` beside the modules, since an installed package
has no sources to recompute them from.
"""

import hashlib
import json
from pathlib import Path

VERSION = "0.1.0"
BUILDS = ("cuda", "emulator")
RECORD = "_builds.json"
PREFIX = "_vexel_mla_"


def module_name(build: str, fingerprint: bytes) -> str:
    """`_vexel_mla_` + 13 lower-case hex digits of the build and its content fingerprint."""
    if build not in BUILDS:
        raise ValueError(f"unknown build {build!r}; expected one of {BUILDS}")
    digest = hashlib.sha256(f"vexel-mla {VERSION} {build}\n".encode() + fingerprint).hexdigest()
    return PREFIX + digest[:13]


def read_record(folder: Path) -> dict[str, str]:
    """The build → module name map written by the build into `folder` (empty if none)."""
    path = folder / RECORD
    if not path.exists():
        return {}
    record = json.loads(path.read_text())
    return {build: name for build, name in record.items() if build in BUILDS}


def write_record(folder: Path, record: dict[str, str]) -> None:
    (folder / RECORD).write_text(json.dumps(dict(sorted(record.items())), indent=1) + "\n")
