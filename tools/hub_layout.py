"""Lays out the builds for the hub loader (the `kernels` package on PyPI): one variant folder
per build, build/<variant>/, holding the loader's metadata.json and the package vexel_mla/
with that build alone (its `_ops` module names the build's operator namespace).

    torch216-cxx11-cu130-x86_64-linux   the sm_90a build (the CUDA version is nvcc's)
    torch216-cxx11-cpu-x86_64-linux     the emulated build, CPU tensors

Run after the builds (bash tools/dev hub); `kernels.get_local_kernel(<repo root>,
backend="cpu")` then loads the CPU variant.
"""

import json
import platform
import re
import shutil
import subprocess
import sys
import tomllib
from pathlib import Path

import torch

ROOT = Path(__file__).resolve().parents[1]
PACKAGE = ROOT / "torch-ext" / "vexel_mla"
sys.path.insert(0, str(PACKAGE.parent))
from vexel_mla._build_names import PREFIX, VERSION, module_name  # noqa: E402

PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]


def nvcc_version() -> str | None:
    """nvcc's CUDA version as the loader writes it (13.0 → "130"), or None without nvcc."""
    nvcc = shutil.which("nvcc")
    if nvcc is None:
        return None
    release = re.search(
        r"release (\d+)\.(\d+)",
        subprocess.run([nvcc, "--version"], capture_output=True, text=True, check=True).stdout,
    )
    return release.group(1) + release.group(2)


def variant(backend: str) -> str:
    major, minor = torch.__version__.split(".")[:2]
    abi = "cxx11" if torch.compiled_with_cxx11_abi() else "cxx98"
    return f"torch{major}{minor}-{abi}-{backend}-{platform.machine()}-linux"


def metadata(build: str, module: str) -> dict:
    backend = {"type": "cuda", "archs": ["9.0a"]} if build == "cuda" else {"type": "cpu"}
    return {
        "id": "vexel_mla_" + module.removeprefix(PREFIX),
        "name": PROJECT["name"],
        "version": int(VERSION.split(".")[0]),
        "license": PROJECT["license"],
        "python-depends": [],
        "backend": backend,
    }


def lay_out(build: str, backend: str) -> Path:
    module = module_name(build)
    folder = ROOT / "build" / variant(backend)
    if folder.exists():
        shutil.rmtree(folder)
    # Every file of the package (new modules included), none of its builds, then this build.
    shutil.copytree(
        PACKAGE,
        folder / "vexel_mla",
        ignore=shutil.ignore_patterns(PREFIX + "*", "__pycache__"),
    )
    extension = next(PACKAGE.glob(module + ".*"))
    shutil.copy2(extension, folder / "vexel_mla" / extension.name)
    (folder / "metadata.json").write_text(json.dumps(metadata(build, module), indent=1) + "\n")
    return folder


def main() -> None:
    def built(build: str) -> bool:
        return any(PACKAGE.glob(module_name(build) + ".*"))

    if not built("emulator"):
        sys.exit(
            "hub_layout: the emulated build is missing; run the builds first (bash tools/dev build)"
        )
    print(f"CPU variant: {lay_out('emulator', 'cpu').relative_to(ROOT)}")
    cuda = nvcc_version()
    if not built("cuda") or cuda is None:
        print(
            "hub_layout: no sm_90a build or no nvcc, the CUDA variant is skipped", file=sys.stderr
        )
        return
    print(f"CUDA variant: {lay_out('cuda', 'cu' + cuda).relative_to(ROOT)}")


if __name__ == "__main__":
    main()
