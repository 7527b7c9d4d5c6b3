"""Picks one build of the operator library and loads it; `ops` is its operator namespace, in
the form the hub loader's kernels expose theirs.

The module's name is fixed by the version and the build, so another copy of this package in the
process (an installed one, a hub variant) of the same version has registered this namespace
already: its operators are used, since loading a second file of that name would register the
namespace twice. That copy must hold the very same build; another one under the same name is an
ImportError.
"""

import filecmp
import importlib
import importlib.machinery
import os
from pathlib import Path

import torch

from . import _build_names

_HERE = Path(__file__).resolve().parent


def library_path(build: str) -> Path | None:
    """The extension module file of `build` ("cuda" or "emulator"), or None if not built."""
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        candidate = _HERE / (_build_names.module_name(build) + suffix)
        if candidate.exists():
            return candidate
    return None


def _pick_backend() -> str:
    """The sm_90a build on a GPU of compute capability 9.0, else the emulated device; a GPU of
    another capability gets the emulated build, whose operators refuse its tensors.
    VEXEL_DEVICE=emulator|cuda forces the choice."""
    forced = os.environ.get("VEXEL_DEVICE", "")
    if forced not in ("", "emulator", "cuda"):
        raise ImportError(f"vexel_mla: VEXEL_DEVICE must be emulator or cuda, got {forced!r}")
    sm90 = torch.cuda.is_available() and torch.cuda.get_device_capability() == (9, 0)
    if forced == "cuda" or (not forced and sm90 and library_path("cuda") is not None):
        if library_path("cuda") is None:
            raise ImportError("vexel_mla: VEXEL_DEVICE=cuda, but this copy holds no sm_90a build")
        if not sm90:
            raise ImportError(
                "vexel_mla: VEXEL_DEVICE=cuda, but PyTorch sees no GPU of compute capability 9.0"
            )
        return "cuda"
    if library_path("emulator") is None:
        if library_path("cuda") is not None:
            raise ImportError(
                "vexel_mla: this copy holds the sm_90a build only, and "
                + (
                    "VEXEL_DEVICE=emulator asks for the emulated device"
                    if forced
                    else "PyTorch sees no GPU of compute capability 9.0"
                )
            )
        raise ImportError(
            "vexel_mla: no usable build found next to the package; build it with "
            "`python setup.py build_ext --inplace`"
        )
    return "emulator"


backend: str = _pick_backend()
module_name: str = _build_names.module_name(backend)
library: Path = library_path(backend)
ops = getattr(torch.ops, module_name)
if hasattr(ops, "library_file"):
    # Registered by another copy, whose file must be this one's to the byte.
    loaded = Path(ops.library_file())
    if loaded != library and not filecmp.cmp(loaded, library, shallow=False):
        raise ImportError(
            f"vexel_mla: {library} is another build of vexel-mla {_build_names.VERSION} "
            f"({backend}) than the one this process has loaded from {loaded}; one process holds "
            "one build of a version"
        )
else:
    importlib.import_module(f"{__package__}.{module_name}")


def add_op_namespace_prefix(op_name: str) -> str:
    """The qualified name of operator `op_name` in the loaded build's namespace."""
    return f"{module_name}::{op_name}"
