"""Header folders the builds compile against, all from pinned registry packages.

CUTLASS/CuTe come from `nvidia-cutlass`. CUTLASS's headers pull in CUDA's vector types and
runtime declarations (`nvidia-cuda-runtime`, which PyTorch already brings) and libcu++
(`nvidia-cuda-cccl`, under `include/cccl`). The emulated build and the C++ tests take those
from the wheels rather than from a CUDA toolkit, so they build on a machine that has none;
only the sm_90a build needs nvcc.

    python tools/build_headers.py cutlass|cuda    prints one folder, for CMake
"""

import importlib.metadata
import sys
from pathlib import Path


def _package_file(package: str, name: str) -> Path:
    try:
        files = importlib.metadata.files(package) or []
    except importlib.metadata.PackageNotFoundError:
        files = []
    for f in files:
        if f.as_posix().endswith(name):
            return Path(f.locate()).resolve()
    raise RuntimeError(f"{name} not found: install the pinned requirements (pip package {package})")


def cutlass_include() -> Path:
    """The include folder of CUTLASS and CuTe."""
    return _package_file("nvidia-cutlass", "source/include/cute/tensor.hpp").parents[1]


def cuda_include() -> Path:
    """The CUDA headers' include folder; libcu++ is in its `cccl` subfolder."""
    runtime = _package_file("nvidia-cuda-runtime", "include/vector_types.h").parent
    libcudacxx = _package_file("nvidia-cuda-cccl", "include/cccl/cuda/std/cstdint").parents[3]
    if runtime != libcudacxx:
        raise RuntimeError(f"CUDA runtime headers in {runtime} but libcu++ in {libcudacxx}")
    return runtime


def include_dirs() -> list[str]:
    cuda = cuda_include()
    return [str(cutlass_include()), str(cuda), str(cuda / "cccl")]


if __name__ == "__main__":
    folders = {"cutlass": cutlass_include, "cuda": cuda_include}
    if len(sys.argv) != 2 or sys.argv[1] not in folders:
        sys.exit("usage: python tools/build_headers.py cutlass|cuda")
    print(folders[sys.argv[1]]())
