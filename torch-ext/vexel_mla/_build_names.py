"""The package version and the names of its builds' extension modules, shared by the build
script and the loader.

A module's name is fixed by the version and the build ("cuda" or "emulator"), so an installed
package knows it without anything recorded beside it, two versions have different operator
namespaces and can share a process, and a copy of the same build has the same name.
"""

import hashlib

VERSION = "0.1.0"
BUILDS = ("cuda", "emulator")
PREFIX = "_vexel_mla_"


def module_name(build: str) -> str:
    """`_vexel_mla_` + 13 lower-case hex digits of the version and the build."""
    if build not in BUILDS:
        raise ValueError(f"unknown build {build!r}; expected one of {BUILDS}")
    return PREFIX + hashlib.sha256(f"vexel-mla {VERSION} {build}".encode()).hexdigest()[:13]
