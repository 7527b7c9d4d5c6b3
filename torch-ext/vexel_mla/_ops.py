"""Picks one build of the operator library and loads it; `ops` is its operator namespace, in
the form the hub loader's kernels expose theirs.

Each build's module name identifies its content, so another copy of this package in the same
process (an installed one, a hub variant) that carries the same build has registered the very
same operators under the very same namespace. Loading a second file of that name would
register the namespace twice, which PyTorch does not survive; such a copy uses the operators
that are already there instead.
"""

import importlib
import importlib.machinery
import os
import sys
import types
from pathlib import Path

import torch

from ._build_names import read_record

_HERE = Path(__file__).resolve().parent
_MODULES = read_record(_HERE)


def library_path(build: str) -> Path | None:
    """The extension module file of `build` ("cuda" or "emulator"), or None if not built."""
    name = _MODULES.get(build)
    if name is None:
        return None
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        candidate = _HERE / (name + suffix)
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


def _loaded_copy(name: str) -> Path | None:
    """The file of an extension module `name` that is loaded already, by another copy."""
    for module in list(sys.modules.values()):
        # Read from the module's dict: an attribute hook of someone else's module must not run.
        attributes = vars(module) if isinstance(module, types.ModuleType) else {}
        file, qualified = attributes.get("__file__"), attributes.get("__name__")
        if file and isinstance(qualified, str) and qualified.rsplit(".", 1)[-1] == name:
            return Path(file)
    for file in torch.ops.loaded_libraries:
        if Path(file).name.split(".", 1)[0] == name:
            return Path(file)
    return None


backend: str = _pick_backend()
module_name: str = _MODULES[backend]
# The file of another copy whose registration this one uses, or None when this copy registers.
served_by: Path | None = _loaded_copy(module_name)
if served_by is None:
    importlib.import_module(f"{__package__}.{module_name}")
library: Path = served_by or library_path(backend)
ops = getattr(torch.ops, module_name)


def add_op_namespace_prefix(op_name: str) -> str:
    """The qualified name of operator `op_name` in the loaded build's namespace."""
    return f"{module_name}::{op_name}"
