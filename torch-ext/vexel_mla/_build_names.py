"""Names of the two builds' extension modules, shared by the build script and the loader."""

import hashlib

VERSION = "0.1.0"
BUILDS = ("cuda", "emulator")


def module_name(build: str) -> str:
    """`_vexel_mla_` + 13 lower-case hex digits fixed by the version and the build."""
    if build not in BUILDS:
        raise ValueError(f"unknown build {build!r}; expected one of {BUILDS}")
    digest = hashlib.sha256(f"vexel-mla {VERSION} {build}".encode()).hexdigest()
    return "_vexel_mla_" + digest[:13]
