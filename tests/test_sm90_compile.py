"""The sm_90a build compiles the kernels, and every entry function fits its registers: no
spills in the decode, combine, cache-write or instruction-layer test kernels, and no warpgroup MMA that the
compiler serialises."""

import re
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
# Each unit and its decode kernels: causal and not for a paged cache, one per cache format for
# the sparse decode.
SOURCES = {
    "tests/sm90/instruction_kernels.cu": 0,
    "vexel_mla/decode_bf16_sm90.cu": 2,
    "vexel_mla/decode_fp16_sm90.cu": 2,
    "vexel_mla/decode_bf16_fp8_sm90.cu": 2,
    "vexel_mla/decode_fp16_fp8_sm90.cu": 2,
    "vexel_mla/decode_bf16_sparse_sm90.cu": 2,
    "vexel_mla/decode_fp16_sparse_sm90.cu": 1,
    "vexel_mla/write_kv_cache.cu": 0,
}


@pytest.mark.skipif(shutil.which("nvcc") is None, reason="nvcc is not on PATH")
@pytest.mark.parametrize("source", list(SOURCES))
def test_compiles_for_sm90a_without_spills(tmp_path, source):
    cutlass_library = pytest.importorskip("cutlass_library")
    cutlass = Path(cutlass_library.__file__).resolve().parent / "source" / "include"
    cmd = [
        "nvcc",
        "-std=c++20",
        "-O3",
        "-gencode",
        "arch=compute_90a,code=sm_90a",
        "--expt-relaxed-constexpr",
        f"-I{ROOT}",
        f"-I{cutlass}",
        "-Xptxas",
        "-v",
        # The device code alone: ptxas reports the same, without the host pass that the
        # sm_90a build makes anyway.
        "-cubin",
        str(ROOT / source),
        "-o",
        str(tmp_path / "unit.cubin"),
    ]
    result = subprocess.run(cmd, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    entries = re.findall(r"Compiling entry function '(\w+)'", result.stderr)
    spills = re.findall(r"(\d+) bytes spill stores, (\d+) bytes spill loads", result.stderr)
    assert entries and len(spills) == len(entries), result.stderr
    spilled = [e for e, s in zip(entries, spills) if s != ("0", "0")]
    assert spilled == [], result.stderr
    if "vexel_mla/decode_" in source:
        # ptxas serialises warpgroup MMAs, or fences them, where it cannot prove which
        # accumulators are in flight: the decode loop would lose its overlap.
        assert "are serialized" not in result.stderr, result.stderr
        assert "warpgroup.arrive is injected" not in result.stderr, result.stderr
        assert sum("vexel_fwd_splitkv_mla_kernel" in e for e in entries) == SOURCES[source]
        assert sum("vexel_fwd_splitkv_mla_combine_kernel" in e for e in entries) == 5
