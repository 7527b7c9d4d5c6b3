"""Builds the extension modules of vexel-mla from one source tree (project metadata: pyproject.toml).

  emulator: the host compiler, the emulated device (platform/emu), CPU dispatch key. Needs no
            CUDA toolkit: the CUDA headers it includes come from pinned registry packages.
  cuda:     nvcc for sm_90a, CUDA dispatch key, linked against PyTorch's CUDA build.

VEXEL_BUILDS selects them (comma-separated, empty for none); by default the emulated build,
and the sm_90a build too when nvcc is there.

    python setup.py build_ext --inplace        the modules beside the package sources
    pip wheel --no-build-isolation .           an abi3 wheel (reuses the objects built above)

VEXEL_SANITIZE=1 builds the emulator under AddressSanitizer and UndefinedBehaviorSanitizer; build
it out of place (`build --build-base ...`), and load it with the sanitizer runtime preloaded.
"""

import hashlib
import importlib.metadata
import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import torch
from setuptools import setup
from torch.utils.cpp_extension import (
    CUDA_HOME,
    BuildExtension,
    CppExtension,
    CUDAExtension,
    get_cxx_compiler,
)

ROOT = Path(__file__).resolve().parent


def _load(name: str, path: str):
    spec = importlib.util.spec_from_file_location(name, ROOT / path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


names = _load("_build_names", "torch-ext/vexel_mla/_build_names.py")
headers = _load("build_headers", "tools/build_headers.py")

BINDING = "torch-ext/torch_binding.cpp"
HOST_SOURCES = ["vexel_mla/vexel_mla_api.cpp"]
KERNEL_UNITS = sorted(str(p.relative_to(ROOT)) for p in (ROOT / "vexel_mla").glob("*.cu"))
EMULATOR_SOURCES = sorted(str(p.relative_to(ROOT)) for p in (ROOT / "platform/emu").glob("*.cpp"))
# Everything a build's objects can depend on, for the content fingerprint.
SOURCE_GLOBS = ["torch-ext/*.cpp", "torch-ext/*.h", "vexel_mla/*", "platform/**/*"]
NVCC = Path(CUDA_HOME) / "bin" / "nvcc" if CUDA_HOME else None
HAVE_NVCC = NVCC is not None and NVCC.exists()


def _version_text(command: list[str]) -> str:
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


def fingerprint(build: str, flags: list[str]) -> bytes:
    """Digest of the sources, the build's flags (paths excepted) and the toolchain."""
    h = hashlib.sha256()
    files = sorted({p for pattern in SOURCE_GLOBS for p in ROOT.glob(pattern) if p.is_file()})
    for path in files:
        h.update(str(path.relative_to(ROOT)).encode() + b"\0" + path.read_bytes() + b"\0")
    packages = ["nvidia-cutlass"] + (
        ["nvidia-cuda-runtime", "nvidia-cuda-cccl"] if build == "emulator" else []
    )
    toolchain = [f"torch {torch.__version__}", _version_text([get_cxx_compiler(), "--version"])]
    toolchain += [f"{p} {importlib.metadata.version(p)}" for p in packages]
    if build == "cuda":
        toolchain.append(_version_text([str(NVCC), "--version"]))
    h.update("\n".join(toolchain + flags).encode())
    return h.digest()


def unit(build: str, source: str, prefix: str = "") -> str:
    """A one-file unit in the build folder that includes `source`, for the sources a build
    compiles differently from the tree: the emulated build compiles the .cu kernel units as
    C++, and its objects must not collide with the cuda build's. The binding's unit names the
    module; being the only unit that carries the name, it is the only one that recompiles when
    the name changes."""
    folder = ROOT / "build" / f"{build}-units"
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / (
        source.replace("/", "__").replace(".cu", "_cu") + (".cpp" if source.endswith(".cu") else "")
    )
    text = f'{prefix}#include "{source}"\n'
    if not path.exists() or path.read_text() != text:
        path.write_text(text)
    return str(path.relative_to(ROOT))


def binding_unit(build: str, module: str) -> str:
    return unit(build, BINDING, f"#define VEXEL_OPS_NAMESPACE {module}\n")


BUILT: dict[str, str] = {}  # extension name → build


SANITIZE_FLAGS = [
    "-fsanitize=address,undefined",
    "-fno-sanitize-recover=all",
    "-fno-omit-frame-pointer",
]


def emulator_extension() -> CppExtension:
    flags = ["-O3", "-DVEXEL_EMULATED"] + (
        SANITIZE_FLAGS if os.environ.get("VEXEL_SANITIZE") else []
    )
    module = names.module_name("emulator", fingerprint("emulator", flags))
    BUILT[f"vexel_mla.{module}"] = "emulator"
    sources = [binding_unit("emulator", module)]
    sources += [unit("emulator", src) for src in HOST_SOURCES + EMULATOR_SOURCES + KERNEL_UNITS]
    return CppExtension(
        name=f"vexel_mla.{module}",
        sources=sources,
        include_dirs=[str(ROOT)],
        extra_compile_args={
            "cxx": flags
            + [f"-fmacro-prefix-map={ROOT}/="]
            + [a for inc in headers.include_dirs() for a in ("-isystem", inc)]
        },
        extra_link_args=SANITIZE_FLAGS[:1] if os.environ.get("VEXEL_SANITIZE") else [],
        py_limited_api=True,
    )


def cuda_extension() -> CUDAExtension:
    cxx_flags = ["-O3"]
    nvcc_flags = [
        "-O3",
        "-std=c++20",
        "-gencode",
        "arch=compute_90a,code=sm_90a",
        "--expt-relaxed-constexpr",
    ]
    nvcc_flags += ["-Xptxas", "-v"] if os.environ.get("VEXEL_PTXAS_VERBOSE") else []
    module = names.module_name("cuda", fingerprint("cuda", cxx_flags + ["nvcc"] + nvcc_flags))
    BUILT[f"vexel_mla.{module}"] = "cuda"
    return CUDAExtension(
        name=f"vexel_mla.{module}",
        sources=[binding_unit("cuda", module)] + HOST_SOURCES + KERNEL_UNITS,
        include_dirs=[str(ROOT), str(headers.cutlass_include())],
        extra_compile_args={
            "cxx": cxx_flags + [f"-fmacro-prefix-map={ROOT}/="],
            "nvcc": nvcc_flags,
        },
        py_limited_api=True,
    )


class BuildExtensions(BuildExtension):
    """Builds with ninja, then records the module names beside the modules and removes the
    modules of the same builds that an earlier build of other sources left there."""

    def _define_torch_extension_name(self, extension) -> None:
        # Left out on purpose: the binding names its module in its own unit, while this define
        # would go to every unit and recompile all of them whenever the name changes.
        pass

    def run(self) -> None:
        super().run()
        folders = {Path(self.get_ext_fullpath(ext.name)).parent for ext in self.extensions}
        for folder in folders:
            # In place (development), builds made one at a time accumulate; a wheel's folder
            # holds exactly what this run built.
            record = names.read_record(folder) if self.inplace or self.editable_mode else {}
            for ext in self.extensions:
                if Path(self.get_ext_fullpath(ext.name)).parent == folder:
                    record[BUILT[ext.name]] = ext.name.rsplit(".", 1)[-1]
            for stale in folder.glob(names.PREFIX + "*"):
                if stale.name.split(".", 1)[0] not in record.values():
                    stale.unlink()
            names.write_record(folder, record)


def selected_builds() -> list[str]:
    requested = os.environ.get("VEXEL_BUILDS")
    if requested is None:
        if not HAVE_NVCC:
            print(
                "vexel-mla: nvcc not found, the sm_90a build is skipped (it needs the CUDA toolkit: "
                "nvcc on PATH or CUDA_HOME); building the emulated device only",
                file=sys.stderr,
            )
            return ["emulator"]
        return ["emulator", "cuda"]
    builds = [b for b in requested.split(",") if b]
    unknown = sorted(set(builds) - set(names.BUILDS))
    if unknown:
        sys.exit(
            f"VEXEL_BUILDS: unknown build(s) {', '.join(unknown)}; expected some of {', '.join(names.BUILDS)}"
        )
    if "cuda" in builds and not HAVE_NVCC:
        sys.exit(
            "VEXEL_BUILDS: the sm_90a build needs the CUDA toolkit (nvcc on PATH or CUDA_HOME)"
        )
    return builds


setup(
    ext_modules=[
        {"emulator": emulator_extension, "cuda": cuda_extension}[b]() for b in selected_builds()
    ],
    cmdclass={"build_ext": BuildExtensions.with_options(use_ninja=True)},
    # The extensions are bound to the C++ interface of the PyTorch they were compiled against.
    install_requires=[f"torch=={torch.__version__.split('+')[0]}"],
    options={"bdist_wheel": {"py_limited_api": "cp311"}},
)
