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

The builds carry no debug information (a few hundred KB instead of tens of MB) unless
VEXEL_DEBUG=1 asks for it; the sanitizer build has line tables, for its reports' source lines.
Each compiled unit shows as one line, "building <build>: <n>/<units> <source>", with the
compiler's own messages; VEXEL_VERBOSE=1 shows the compiler command lines instead.
"""

import importlib.util
import logging
import os
import re
import subprocess
import sys
from pathlib import Path

import torch
from setuptools import setup
from setuptools.command.build_py import build_py

# Importing the extension helpers looks for a CUDA runtime and, on a machine without a GPU,
# warns that it found none: compiling needs no GPU, so the warning only misleads here.
logging.getLogger("torch.utils.cpp_extension").setLevel(logging.ERROR)
import torch.utils.cpp_extension as cpp_extension  # noqa: E402
from torch.utils.cpp_extension import (  # noqa: E402
    CUDA_HOME,
    BuildExtension,
    CppExtension,
    CUDAExtension,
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
ENTRY = "torch-ext/module_entry.cpp"  # the one unit that carries the module's name
HOST_SOURCES = ["vexel_mla/api.cpp"]
KERNEL_UNITS = sorted(str(p.relative_to(ROOT)) for p in (ROOT / "vexel_mla").glob("*.cu"))
EMULATOR_SOURCES = sorted(str(p.relative_to(ROOT)) for p in (ROOT / "platform/emu").glob("*.cpp"))
NVCC = Path(CUDA_HOME) / "bin" / "nvcc" if CUDA_HOME else None
HAVE_NVCC = NVCC is not None and NVCC.exists()


def unit(build: str, source: str, prefix: str = "") -> str:
    """A one-file unit in the build folder that includes `source`, for the sources a build
    compiles differently from the tree: the emulated build compiles the .cu kernel units as
    C++, and its objects must not collide with the cuda build's. The module entry's unit names
    the module; being the only unit that carries the name, it is the only one that recompiles
    when the name changes."""
    folder = ROOT / "build" / f"{build}-units"
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / (
        source.replace("/", "__").replace(".cu", "_cu") + (".cpp" if source.endswith(".cu") else "")
    )
    text = f'{prefix}#include "{source}"\n'
    if not path.exists() or path.read_text() != text:
        path.write_text(text)
    UNIT_SOURCES[path] = source
    return str(path.relative_to(ROOT))


def entry_unit(build: str, module: str) -> str:
    return unit(build, ENTRY, f"#define VEXEL_MODULE_NAME {module}\n")


BUILT: dict[str, str] = {}  # extension name → build
UNIT_SOURCES: dict[Path, str] = {}  # a unit in the build folder → the source it compiles
BUILD_LABELS = {"emulator": "the emulated device", "cuda": "the sm_90a build"}
VERBOSE = os.environ.get("VEXEL_VERBOSE") == "1"
SANITIZE = bool(os.environ.get("VEXEL_SANITIZE"))
# -g0 comes after the -g of Python's own compiler flags and so wins. The sanitizer build keeps
# the line tables (-g1) its reports need for source lines: the full information about CuTe's
# types nearly doubled its compile time.
DEBUG_INFO = ["-g"] if os.environ.get("VEXEL_DEBUG") == "1" else ["-g1"] if SANITIZE else ["-g0"]


# Each build's constants and message table stay its own: GCC would otherwise bind such data of
# headers process-wide (STB_GNU_UNIQUE), and a second build in the process, of another version,
# would read the first one's.
LOCAL_DATA_FLAGS = ["-fno-gnu-unique"]

# The first flag is the linker's too. -O1, after the -O3 of every build, is AddressSanitizer's
# usual level: it compiles in about half the time, and it keeps each local's stack slot to its
# scope, so that a use after the scope ends is found.
SANITIZE_FLAGS = [
    "-fsanitize=address,undefined",
    "-fno-sanitize-recover=all",
    "-fno-omit-frame-pointer",
    "-O1",
]


def emulator_extension() -> CppExtension:
    flags = ["-O3", "-DVEXEL_EMULATED"] + LOCAL_DATA_FLAGS + DEBUG_INFO
    flags += SANITIZE_FLAGS if SANITIZE else []
    module = names.module_name("emulator")
    BUILT[f"vexel_mla.{module}"] = "emulator"
    sources = [entry_unit("emulator", module)]
    sources += [
        unit("emulator", src) for src in [BINDING] + HOST_SOURCES + EMULATOR_SOURCES + KERNEL_UNITS
    ]
    return CppExtension(
        name=f"vexel_mla.{module}",
        sources=sources,
        include_dirs=[str(ROOT)],
        extra_compile_args={
            "cxx": flags
            + [f"-fmacro-prefix-map={ROOT}/="]
            + [a for inc in headers.include_dirs() for a in ("-isystem", inc)]
        },
        extra_link_args=SANITIZE_FLAGS[:1] if SANITIZE else [],
        py_limited_api=True,
    )


def cuda_extension() -> CUDAExtension:
    cxx_flags = ["-O3"] + LOCAL_DATA_FLAGS + DEBUG_INFO
    nvcc_flags = [f"-Xcompiler={flag}" for flag in LOCAL_DATA_FLAGS] + [
        "-O3",
        "-std=c++20",
        "-gencode",
        "arch=compute_90a,code=sm_90a",
        "--expt-relaxed-constexpr",
    ]
    # Debug information of the host code only: -G would change the kernels.
    nvcc_flags += ["-g"] if DEBUG_INFO == ["-g"] else []
    nvcc_flags += ["-Xptxas", "-v"] if os.environ.get("VEXEL_PTXAS_VERBOSE") else []
    module = names.module_name("cuda")
    BUILT[f"vexel_mla.{module}"] = "cuda"
    # CUTLASS's and CUDA's headers are system headers, as in the emulated build: their
    # warnings are not ours to fix (the one -I that PyTorch adds for CUDA's yields to -isystem).
    cutlass = ["-isystem", str(headers.cutlass_include())]
    return CUDAExtension(
        name=f"vexel_mla.{module}",
        sources=[entry_unit("cuda", module), BINDING] + HOST_SOURCES + KERNEL_UNITS,
        include_dirs=[str(ROOT)],
        extra_compile_args={
            "cxx": cxx_flags
            + [f"-fmacro-prefix-map={ROOT}/="]
            + cutlass
            + ["-isystem", str(Path(CUDA_HOME) / "include")],
            "nvcc": nvcc_flags + cutlass,
        },
        py_limited_api=True,
    )


STATUS = re.compile(r"\[(\d+)/(\d+)\] (.*)")


def run_ninja(build_directory: str, verbose: bool, error_prefix: str) -> None:
    """Runs ninja as PyTorch's helpers do, but shows each compiled unit as a line "building
    <build>: <n>/<units> <source>" (rewritten in place on a terminal) instead of its command
    line; the compiler's own messages pass through, and VEXEL_VERBOSE=1 passes everything."""
    command = ["ninja"] + (["-v"] if VERBOSE else [])
    if os.environ.get("MAX_JOBS", "").isdigit():
        command += ["-j", os.environ["MAX_JOBS"]]
    sys.stdout.flush()
    sys.stderr.flush()
    if VERBOSE:
        if subprocess.run(command, cwd=build_directory).returncode != 0:
            raise RuntimeError(error_prefix)
        return
    tty = sys.stdout.isatty()
    pending = False  # a step line on the terminal waits for its line end
    process = subprocess.Popen(
        command,
        cwd=build_directory,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        env={**os.environ, "NINJA_STATUS": "[%f/%t] "},
    )
    for line in process.stdout:
        status = STATUS.fullmatch(line.rstrip("\n"))
        if status is None:
            if line.startswith("ninja: no work to do"):
                continue
            print(("\n" if pending else "") + line, end="", flush=True)
            pending = False
            continue
        started, total, words = status[1], status[2], status[3].split()
        # The source is what "-c" compiles, the last one: compiler flags may hold another.
        source = Path(words[len(words) - 1 - words[::-1].index("-c") + 1]).resolve()
        shown = UNIT_SOURCES.get(source) or str(
            source.relative_to(ROOT) if source.is_relative_to(ROOT) else source
        )
        text = f"building {BUILD_LABELS[CURRENT_BUILD[0]]}: {started}/{total} {shown}"
        print(f"\r{text}\033[K" if tty else text, end="" if tty else "\n", flush=True)
        pending = tty
    if pending:
        print()
    if process.wait() != 0:
        raise RuntimeError(f"{error_prefix}: the compiler's messages are above")


# The helpers call this for every extension; setup.py pins the PyTorch whose helper it replaces.
cpp_extension._run_ninja_build = run_ninja
CURRENT_BUILD = [""]  # the build whose units ninja compiles now


class BuildExtensions(BuildExtension):
    """Builds with ninja, then removes the modules that are not this version's builds (in place)
    or not this run's (a wheel's folder)."""

    def _define_torch_extension_name(self, extension) -> None:
        # Left out on purpose: the module entry names its module in its own unit, while this
        # define would go to every unit and recompile all of them whenever the name changes.
        pass

    def build_extension(self, ext) -> None:
        CURRENT_BUILD[0] = BUILT[ext.name]
        super().build_extension(ext)
        # The object of a source since renamed or removed would stay beside its successor, where
        # what links the build's objects (the C++ suites, a second build in the tests) finds both.
        objects = {
            Path(o).resolve()
            for o in self.compiler.object_filenames(ext.sources, output_dir=self.build_temp)
        }
        for folder in {o.parent for o in objects}:
            for stale in folder.glob("*.o"):
                if stale.resolve() not in objects:
                    stale.unlink()

    def run(self) -> None:
        super().run()
        built = {Path(self.get_ext_fullpath(ext.name)) for ext in self.extensions}
        # In place (development), builds made one at a time accumulate; a wheel's folder holds
        # exactly what this run built.
        if self.inplace or self.editable_mode:
            keep = {names.module_name(build) for build in names.BUILDS}
        else:
            keep = {path.name.split(".", 1)[0] for path in built}
        for folder in {path.parent for path in built}:
            for stale in folder.glob(names.PREFIX + "*"):
                if stale.name.split(".", 1)[0] not in keep:
                    stale.unlink()


class BuildPy(build_py):
    """Copies the package's modules, byte-compiling them only when --compile or --optimize asks:
    setuptools' own warns that byte-compiling is disabled under PYTHONDONTWRITEBYTECODE even when
    it had nothing to compile (the out-of-place sanitizer build runs it)."""

    def byte_compile(self, files) -> None:
        if self.compile or self.optimize:
            super().byte_compile(files)


def selected_builds() -> list[str]:
    requested = os.environ.get("VEXEL_BUILDS")
    if requested is None:
        if not HAVE_NVCC:
            print(
                "vexel-mla: nvcc not found (on PATH or in CUDA_HOME): the sm_90a build is skipped",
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
    cmdclass={"build_ext": BuildExtensions.with_options(use_ninja=True), "build_py": BuildPy},
    # The extensions are bound to the C++ interface of the PyTorch they were compiled against.
    install_requires=[f"torch=={torch.__version__.split('+')[0]}"],
    options={"bdist_wheel": {"py_limited_api": "cp311"}},
)
