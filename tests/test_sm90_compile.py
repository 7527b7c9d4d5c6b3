"""The sm_90a build compiles the instruction-layer test kernels, without register spills."""

import re
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
SOURCE = ROOT / "tests" / "sm90" / "instruction_kernels.cu"


@pytest.mark.skipif(shutil.which("nvcc") is None, reason="nvcc is not on PATH")
def test_instruction_kernels_compile_for_sm90a_without_spills(tmp_path):
    cutlass_library = pytest.importorskip("cutlass_library")
    cutlass = Path(cutlass_library.__file__).resolve().parent / "source" / "include"
    cmd = ["nvcc", "-std=c++20", "-O3", "-gencode", "arch=compute_90a,code=sm_90a",
           "--expt-relaxed-constexpr", f"-I{ROOT}", f"-I{cutlass}", "-Xptxas", "-v",
           "-c", str(SOURCE), "-o", str(tmp_path / "instruction_kernels.o")]
    result = subprocess.run(cmd, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    entries = re.findall(r"Compiling entry function '(\w+)'", result.stderr)
    spills = re.findall(r"(\d+) bytes spill stores, (\d+) bytes spill loads", result.stderr)
    assert entries and len(spills) == len(entries), result.stderr
    assert all(s == ("0", "0") for s in spills), result.stderr
