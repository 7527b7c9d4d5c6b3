"""Two copies of the package in one process, as a hub variant beside an installed package gives:
each copy's functions run its own build's operators and its synchronize sees their errors; a
copy of the same build shares the first one's operators; another build under the same name is an
ImportError, never a silent swap.

The second version's module is linked from the emulated build's objects and a module entry of
that version's name: the same kernels in another file, registered under another namespace, as a
rebuild at another version would give without compiling everything again."""

import glob
import importlib.util
import re
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest
import torch.utils.cpp_extension as cpp_extension
from elftools.elf.elffile import ELFFile

import vexel_mla

from conftest import LAUNCH_FAILURE, run_python

ROOT = Path(__file__).resolve().parents[1]
ENTRY = ROOT / "torch-ext" / "module_entry.cpp"
STB_GNU_UNIQUE = "STB_LOOS"  # the first OS-specific binding, as the ELF tables name it

pytestmark = pytest.mark.skipif(
    vexel_mla.backend != "emulator", reason="links a second emulated build"
)


def copy_package(folder: Path, version: str | None = None) -> Path:
    """The package's Python files in `folder`/vexel_mla, at `version` if given."""
    package = folder / "vexel_mla"
    source = Path(vexel_mla.__file__).parent
    shutil.copytree(source, package, ignore=shutil.ignore_patterns("_vexel_mla_*", "__pycache__"))
    if version is not None:
        names = package / "_build_names.py"
        text = names.read_text()
        names.write_text(re.sub(r'VERSION = "[^"]*"', f'VERSION = "{version}"', text))
    return package


def module_name_of(package: Path) -> str:
    spec = importlib.util.spec_from_file_location("names_of_copy", package / "_build_names.py")
    names = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(names)
    return names.module_name("emulator")


def link_emulated_build(package: Path, work: Path) -> None:
    """Links the tree's emulated objects with a module entry of `package`'s name into it."""
    objects = sorted(glob.glob(str(ROOT / "build/temp.*/build/emulator-units/*.o")))
    objects = [o for o in objects if not o.endswith("torch-ext__module_entry.o")]
    if not objects:
        pytest.skip("the emulated build's objects are not in build/ (build in place first)")
    name = module_name_of(package)
    entry = work / f"{name}.o"
    cxx = cpp_extension.get_cxx_compiler()
    subprocess.run(
        [
            cxx,
            "-O2",
            "-fPIC",
            f"-DVEXEL_MODULE_NAME={name}",
            f"-I{sysconfig.get_paths()['include']}",
        ]
        + ["-c", str(ENTRY), "-o", str(entry)],
        check=True,
    )
    libraries = [f"-L{path}" for path in cpp_extension.library_paths()]
    subprocess.run(
        [cxx, "-shared", str(entry), *objects, *libraries]
        + ["-lc10", "-ltorch", "-ltorch_cpu", "-o", str(package / f"{name}.abi3.so")],
        check=True,
    )


@pytest.fixture(scope="module")
def copies(tmp_path_factory) -> dict[str, Path]:
    """Package copies: `other`, version 0.1.1 with its own module; `same`, this build's file;
    `changed`, this version's module name on a file whose bytes differ, as a rebuild of changed
    sources would be."""
    work = tmp_path_factory.mktemp("two-builds")
    other = copy_package(work / "other", "0.1.1")
    link_emulated_build(other, work)
    same = copy_package(work / "same")
    library = vexel_mla.library_path("emulator")
    shutil.copy2(library, same / library.name)
    changed = copy_package(work / "changed")
    (changed / library.name).write_bytes(library.read_bytes() + b"\0")
    return {"other": other.parent, "same": same.parent, "changed": changed.parent}


# A copy loaded as a package of its own name, as the hub loader does, and a decode step whose
# block table points past the cache, so that the device check fails on the copy's device.
# Few multiprocessors keep the emulated grids small.
FEW_SMS = {"VEXEL_EMU_SM_COUNT": "8"}
PRELUDE = """
import importlib, importlib.util, sys, torch

def load(name, folder):
    if folder is None:
        import vexel_mla
        return vexel_mla
    spec = importlib.util.spec_from_file_location(
        name, folder + "/vexel_mla/__init__.py", submodule_search_locations=[folder + "/vexel_mla"]
    )
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module

def decode(package, bad=False):
    p = importlib.import_module(package.__name__ + ".testing").paged_problem(seqlens=(70, 200))
    if bad:
        p["block_table"][0, 0] = p["kcache"].shape[0]
    with torch.profiler.profile() as profile:
        package.mla_decode_with_kvcache(
            p["q"], p["kcache"], p["block_table"], p["seqlens_k"], softmax_scale=0.05
        )
    return {e.name.split("::")[0] for e in profile.events() if "vexel_mla" in e.name}

def synchronize(package):
    try:
        package.synchronize()
        return "ok"
    except RuntimeError as e:
        return str(e).split(" (")[0]
"""


def printed(result: subprocess.CompletedProcess) -> list[str]:
    """The script's lines, without the device's report of the failed check."""
    assert result.returncode == 0, result.stderr
    return [line for line in result.stdout.splitlines() if not line.startswith("Device check")]


@pytest.mark.parametrize("order", [("tree", "other", "same"), ("other", "tree", "same")])
def test_each_copy_runs_its_own_build_and_sees_its_own_errors(copies, order):
    """The first copy holds the stable namespace and another version registers under its own;
    a copy of the tree's build joins the tree's copy, wherever that registered."""
    folders = {"tree": None, **{k: str(v) for k, v in copies.items()}}
    result = run_python(
        PRELUDE
        + f"""
packages = {{kind: load(kind, folder) for kind, folder in {[(k, folders[k]) for k in order]!r}}}
for package in packages.values():
    ran = decode(package)
    print(package.__version__, package.namespace, ran == {{package.namespace, package._module_name}})
decode(packages["other"], bad=True)
print(*(synchronize(packages[kind]) for kind in ("other", "tree", "same")))
decode(packages["same"], bad=True)
print(synchronize(packages["tree"]))
""",
        FEW_SMS,
    )
    lines = printed(result)
    version = {"tree": "0.1.0", "other": "0.1.1", "same": "0.1.0"}
    # The namespace of each copy's public operators.
    namespace = {order[0]: "vexel_mla", order[1]: lines[1].split()[1]}
    namespace["same"] = namespace["tree"]
    assert re.fullmatch("vexel_mla_[0-9a-f]{13}", namespace[order[1]]), result.stdout
    assert lines[:3] == [f"{version[k]} {namespace[k]} True" for k in order], result.stdout
    assert lines[3:] == [f"{LAUNCH_FAILURE} ok ok", LAUNCH_FAILURE], result.stdout


def test_another_build_under_the_same_name_is_an_import_error(copies):
    result = run_python(
        PRELUDE + f'load("first", None); load("second", {str(copies["changed"])!r})'
    )
    assert result.returncode != 0
    assert re.search(
        r"ImportError: vexel_mla: \S+_vexel_mla_\w+\.abi3\.so is another build of vexel-mla "
        r"0\.1\.0 \(emulator\) than the one this process has loaded from \S+; one process holds "
        r"one build of a version",
        result.stderr,
    ), result.stderr


def test_a_build_binds_none_of_its_data_process_wide():
    """GCC binds the data that headers define (the constants, the message table) process-wide
    unless told not to; a second build of another version would then read the first one's."""
    with open(vexel_mla.library_path("emulator"), "rb") as library:
        symbols = ELFFile(library).get_section_by_name(".dynsym").iter_symbols()
        unique = [s.name for s in symbols if s["st_info"]["bind"] == STB_GNU_UNIQUE]
    assert unique == []
