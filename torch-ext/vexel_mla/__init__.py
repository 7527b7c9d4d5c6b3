"""Decode-step multi-head latent attention over a paged KV cache.

Importing the package loads one of the two builds of the operator library: the sm_90a build
when PyTorch sees a GPU of compute capability 9.0 and that build is present, otherwise the
emulated device, which runs the same kernels on the CPU with CPU tensors as device memory.
"""

import torch

from . import _api, _library, _ops
from ._api import (
    decode_workspace_size,
    get_mla_metadata,
    mla_decode_sparse,
    mla_decode_with_kvcache,
    pack_fp8_records,
    quantize_kv_cache,
    unpack_fp8_records,
    write_kv_cache,
)
from ._build_names import VERSION as __version__
from ._ops import backend, library_path, ops

__all__ = [
    "__version__",
    "backend",
    "device",
    "namespace",
    "ops",
    "synchronize",
    "library_path",
    "get_mla_metadata",
    "mla_decode_with_kvcache",
    "mla_decode_sparse",
    "decode_workspace_size",
    "quantize_kv_cache",
    "pack_fp8_records",
    "unpack_fp8_records",
    "write_kv_cache",
    "config",
]

_module_name = _ops.module_name
device: torch.device = torch.device("cuda") if backend == "cuda" else torch.device("cpu")
config: _library.Configuration  # what the loaded build's kernels are compiled for
config = _library.load(ops)
_api.define(ops, _module_name, config)
namespace: str = _api.namespace  # of the public operators: "vexel_mla", or this build's own


def synchronize() -> None:
    """Waits for the device; raises RuntimeError if a kernel has failed, with the violated device
    check when one was the cause."""
    ops.synchronize()
