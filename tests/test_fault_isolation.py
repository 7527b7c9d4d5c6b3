"""A kernel fault leaves the emulated device failed for the rest of its process; the suite
still runs every later test (each in a fresh process) and the fault's report names the
kernel, the block and the thread."""

import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import vexel_mla

TESTS = Path(__file__).parent


def test_tests_after_a_kernel_fault_still_run_and_report(tmp_path):
    if vexel_mla.backend != "emulator":
        pytest.skip("a fault ends the GPU's context")
    shutil.copy(TESTS / "conftest.py", tmp_path / "conftest.py")
    (tmp_path / "test_after_a_fault.py").write_text(
        textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(TESTS)!r})
        import test_decode as T, vexel_mla

        def test_a_kernel_fault():
            # Metadata that covers neither sequence fails a device check of the decode kernel;
            # the combine kernel reports it and traps.
            p = T.make_problem(seqlens=(100, 300))
            rows = T.int32([[2, 0, 1, 300, 0, 0, 0, 0]] * 32, vexel_mla.device)
            T.call(vexel_mla.ops, p, metadata=(rows, T.int32([0, 40, 41], vexel_mla.device)))
            vexel_mla.synchronize()

        def test_b_after_the_fault(ops):
            T.assert_matches_the_float64_reference(ops, T.make_problem(seqlens=(70, 3)), False)
        """)
    )
    package_root = str(Path(vexel_mla.__file__).resolve().parent.parent)
    env = {
        **os.environ,
        "PYTHONPATH": os.pathsep.join([package_root, os.environ.get("PYTHONPATH", "")]),
    }
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(tmp_path)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env=env,
        timeout=600,
    )
    assert "1 failed, 1 passed" in result.stdout, result.stdout + result.stderr
    assert re.search(
        r"vexel emulator: trap \(kernel .*vexel_fwd_splitkv_mla_combine_kernel.*, block \(\d+,0,0\), "
        r"thread \d+\)",
        result.stdout,
    ), result.stdout
