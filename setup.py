"""Builds the two extension modules of vexel-mla from one source tree.

  emulator: the host compiler, the emulated device (platform/emu), CPU dispatch key.
  cuda:     nvcc for sm_90a, CUDA dispatch key, linked against PyTorch's CUDA build.

Usage: python setup.py build_ext --inplace   (VEXEL_BUILDS=emulator to build one only)
VEXEL_SANITIZE=1 builds the emulator under AddressSanitizer and UndefinedBehaviorSanitizer; build
it out of place (`build --build-base ...`), and load it with the sanitizer runtime preloaded.
"""

import importlib.util
import os
from pathlib import Path

from setuptools import setup
from torch.utils.cpp_extension import CUDA_HOME, BuildExtension, CppExtension, CUDAExtension

ROOT = Path(__file__).resolve().parent
_spec = importlib.util.spec_from_file_location("_build_names", ROOT / "torch-ext/vexel_mla/_build_names.py")
names = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(names)

HOST_SOURCES = ["torch-ext/torch_binding.cpp", "vexel_mla/vexel_mla_api.cpp"]
KERNEL_UNITS = sorted(str(p.relative_to(ROOT)) for p in (ROOT / "vexel_mla").glob("*.cu"))
EMULATOR_SOURCES = ["platform/emu/engine.cpp", "platform/emu/instructions.cpp", "platform/emu/runtime.cpp",
                    "platform/emu/warpgroup_mma.cpp"]


def cutlass_include() -> str:
    import cutlass_library

    path = Path(cutlass_library.__file__).resolve().parent / "source" / "include"
    if not (path / "cute").is_dir():
        raise RuntimeError(f"CUTLASS headers not found under {path}")
    return str(path)


def cuda_include() -> list[str]:
    if CUDA_HOME is None:
        raise RuntimeError("the CUDA toolkit (nvcc on PATH) is needed for its headers")
    inc = Path(CUDA_HOME) / "include"
    return [str(inc), str(inc / "cccl")]


def common_defines(build: str) -> list[str]:
    return [f"-DVEXEL_OPS_NAMESPACE={names.module_name(build)}"]


SANITIZE_FLAGS = ["-fsanitize=address,undefined", "-fno-sanitize-recover=all", "-fno-omit-frame-pointer"]


def emulator_extension() -> CppExtension:
    # Each source is compiled through a one-line unit in the build folder: the kernel units
    # are .cu files, and the objects must not collide with the cuda build's.
    shim_dir = ROOT / "build" / "emulator-units"
    shim_dir.mkdir(parents=True, exist_ok=True)
    sources = []
    for src in HOST_SOURCES + EMULATOR_SOURCES + KERNEL_UNITS:
        shim = shim_dir / (src.replace("/", "__").replace(".cu", "_cu") + (".cpp" if src.endswith(".cu") else ""))
        text = f'#include "{src}"\n'
        if not shim.exists() or shim.read_text() != text:
            shim.write_text(text)
        sources.append(str(shim.relative_to(ROOT)))
    return CppExtension(
        name=f"vexel_mla.{names.module_name('emulator')}",
        sources=sources,
        include_dirs=[str(ROOT)],
        extra_compile_args={
            "cxx": ["-O3", "-DVEXEL_EMULATED", f"-fmacro-prefix-map={ROOT}/=",
                    "-isystem", cutlass_include()]
            + [a for inc in cuda_include() for a in ("-isystem", inc)]
            + common_defines("emulator")
            + (SANITIZE_FLAGS if os.environ.get("VEXEL_SANITIZE") else [])
        },
        extra_link_args=SANITIZE_FLAGS[:1] if os.environ.get("VEXEL_SANITIZE") else [],
        py_limited_api=True,
    )


def cuda_extension() -> CUDAExtension:
    defines = common_defines("cuda")
    return CUDAExtension(
        name=f"vexel_mla.{names.module_name('cuda')}",
        sources=HOST_SOURCES + KERNEL_UNITS,
        include_dirs=[str(ROOT), cutlass_include()],
        extra_compile_args={
            "cxx": ["-O3", f"-fmacro-prefix-map={ROOT}/="] + defines,
            "nvcc": ["-O3", "-std=c++20", "-gencode", "arch=compute_90a,code=sm_90a",
                     "--expt-relaxed-constexpr"]
            + (["-Xptxas", "-v"] if os.environ.get("VEXEL_PTXAS_VERBOSE") else [])
            + defines,
        },
        py_limited_api=True,
    )


builds = os.environ.get("VEXEL_BUILDS", "emulator,cuda").split(",")
extensions = [{"emulator": emulator_extension, "cuda": cuda_extension}[b]() for b in builds if b]

setup(
    name="vexel-mla",
    version=names.VERSION,
    packages=["vexel_mla"],
    package_dir={"vexel_mla": "torch-ext/vexel_mla"},
    ext_modules=extensions,
    cmdclass={"build_ext": BuildExtension.with_options(use_ninja=True)},
)
