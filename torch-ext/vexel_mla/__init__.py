"""Decode-step multi-head latent attention over a paged KV cache.

Importing the package loads one of the two builds of the operator library: the sm_90a build
when PyTorch sees a GPU of compute capability 9.0 and that build is present, otherwise the
emulated device, which runs the same kernels on the CPU with CPU tensors as device memory.
"""

import ctypes

import torch

from . import _fake, _ops
from ._build_names import VERSION as __version__
from ._ops import backend, library_path, ops

__all__ = ["__version__", "backend", "device", "ops", "synchronize", "library_path", "get_mla_metadata"]

_module_name = _ops.module_name
device: torch.device = torch.device("cuda") if backend == "cuda" else torch.device("cpu")
if _ops.served_by is None:
    _fake.register(_module_name, backend)

if backend == "emulator":
    # The loaded file, also when it belongs to another copy: opening this copy's own file
    # would load it a second time.
    _emu = ctypes.CDLL(str(_ops.library))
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


def get_mla_metadata(seqlens_k: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int):
    """Splits the decode work of a batch into partitions; returns (metadata, num_splits)."""
    metadata, num_splits = ops.get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k)
    return metadata, num_splits
