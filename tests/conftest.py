import os
import subprocess
import sys
import textwrap

import pytest
import torch

import vexel_mla


@pytest.fixture(scope="session")
def ops():
    return vexel_mla.ops


@pytest.fixture(scope="session")
def device():
    return vexel_mla.device


def run_python(code: str, env: dict | None = None) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter with the package importable; for paths that end
    the process or poison the device for good."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=600,
    )


def run_to_device_failure(code: str, env: dict | None = None) -> list[str]:
    """Runs `code`, which enqueues work bound to fail on the device, in a fresh interpreter;
    then synchronizes twice. Returns the lines of standard output, after checking that the
    work returned, both synchronizations raised the launch failure, and the process lived."""
    epilogue = """
print("returned")
for attempt in range(2):
    try:
        vexel_mla.synchronize()
    except RuntimeError as e:
        print(e)
"""
    result = run_python(textwrap.dedent(code) + epilogue, env)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    failures = ["CUDA error: unspecified launch failure"] * 2
    assert lines[-3:] == ["returned"] + failures, result.stdout
    return lines


@pytest.fixture
def sm_count(monkeypatch):
    """Sets the emulated device's multiprocessor count for the test."""
    if vexel_mla.backend != "emulator":
        pytest.skip("the multiprocessor count is the GPU's own")

    def set_count(n: int) -> None:
        monkeypatch.setenv("VEXEL_EMU_SM_COUNT", str(n))

    return set_count


def int32(values, device):
    return torch.tensor(values, dtype=torch.int32, device=device)
