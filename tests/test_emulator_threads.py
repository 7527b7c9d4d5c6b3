"""The emulated device's host threads start on the first grid that needs them and follow
torch.get_num_threads(), so it shares the CPU with PyTorch instead of oversubscribing it."""

import os
from pathlib import Path

import pytest

import vexel_mla

from conftest import run_forked


@pytest.mark.skipif(not Path("/proc/self/task").exists(), reason="counts threads through /proc")
def test_host_threads_follow_torch_num_threads():
    if vexel_mla.backend != "emulator":
        pytest.skip("the GPU runs the grid")
    if os.environ.get("VEXEL_EMU_THREADS"):
        pytest.skip("VEXEL_EMU_THREADS overrides PyTorch's thread count")
    result = run_forked(
        f"""
        import os, sys
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        import torch
        torch.set_num_threads(1)
        import test_decode as T, vexel_mla
        p = T.make_problem(seqlens=(700, 300, 5), q_heads=32)
        before = len(os.listdir("/proc/self/task"))
        T.call(vexel_mla.ops, p)
        vexel_mla.synchronize()
        print(before, len(os.listdir("/proc/self/task")))
        """
    )
    assert result.returncode == 0, result.stderr
    before, after = map(int, result.stdout.split())
    assert after == before, "the emulator started host threads beyond torch.get_num_threads() == 1"
