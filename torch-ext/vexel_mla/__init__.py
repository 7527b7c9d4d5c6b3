"""Decode-step multi-head latent attention over a paged KV cache.

Importing the package loads one of the two builds of the operator library: the sm_90a build
when PyTorch sees a GPU of compute capability 9.0 and that build is present, otherwise the
emulated device, which runs the same kernels on the CPU with CPU tensors as device memory.
"""

import ctypes
import importlib
import importlib.machinery
from pathlib import Path

import torch

from . import _api, _checks, _fake, _library
from ._api import get_mla_metadata, mla_decode_with_kvcache
from ._build_names import module_name

__all__ = ["backend", "device", "ops", "synchronize", "library_path", "get_mla_metadata",
           "mla_decode_with_kvcache", "config"]

_HERE = Path(__file__).resolve().parent


def library_path(build: str) -> Path | None:
    """The extension module file of `build` ("cuda" or "emulator"), or None if not built."""
    name = module_name(build)
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        candidate = _HERE / (name + suffix)
        if candidate.exists():
            return candidate
    return None


def _pick_backend() -> str:
    if (
        library_path("cuda") is not None
        and torch.cuda.is_available()
        and torch.cuda.get_device_capability() == (9, 0)
    ):
        return "cuda"
    if library_path("emulator") is None:
        raise ImportError(
            "vexel_mla: no usable build found next to the package; build it with "
            "`python setup.py build_ext --inplace`"
        )
    return "emulator"


backend: str = _pick_backend()
_module_name = module_name(backend)
importlib.import_module(f"{__name__}.{_module_name}")
ops = getattr(torch.ops, _module_name)
device: torch.device = torch.device("cuda") if backend == "cuda" else torch.device("cpu")
config: _library.Configuration  # what the loaded build's kernels are compiled for
config, _messages = _library.load(library_path(backend))
_checks.use(config, _messages)
_device = _fake.Device(device.type, _library.DeviceProperties(library_path(backend)))
_fake.register(_module_name, _device)
_api.define(ops, _device)

if backend == "emulator":
    _emu = ctypes.CDLL(str(library_path("emulator")))
    _emu.vexel_emu_synchronize.restype = ctypes.c_int
    _emu.vexel_emu_synchronize.argtypes = [ctypes.POINTER(ctypes.c_char_p)]


def synchronize() -> None:
    """Waits for the device; raises RuntimeError if a kernel has failed."""
    if backend == "cuda":
        torch.cuda.synchronize()
        return
    text = ctypes.c_char_p()
    if _emu.vexel_emu_synchronize(ctypes.byref(text)) != 0:
        raise RuntimeError(f"CUDA error: {text.value.decode()}")

