import ctypes
import multiprocessing
import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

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
    """Runs `code` in a fresh interpreter with the package importable; for what the import
    itself decides (variables it reads, libraries it loads) and paths that end the process."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=600,
    )


# Children forked from a server that has imported the package and run nothing: a fresh device
# each, without the seconds that importing PyTorch takes every interpreter.
_FORKS = multiprocessing.get_context("forkserver")
_FORKS.set_forkserver_preload(["torch", "vexel_mla"])


def _forked_child(code: str, env: dict, stdout: str, stderr: str) -> None:
    os.environ.update(env)
    for fd, path in ((1, stdout), (2, stderr)):
        target = os.open(path, os.O_WRONLY)
        os.dup2(target, fd)
        os.close(target)
    try:
        exec(compile(code, "<forked>", "exec"), {"__name__": "__main__"})
    finally:
        # The child leaves through os._exit, which would drop the device printf's buffer.
        sys.stdout.flush()
        ctypes.CDLL(None).fflush(None)


def run_forked(code: str, env: dict | None = None) -> subprocess.CompletedProcess:
    """Runs `code` as run_python does, but in a process forked from one that imported the
    package and ran nothing: for paths that poison the device for good, with variables that the
    device reads when it runs."""
    with tempfile.NamedTemporaryFile() as out, tempfile.NamedTemporaryFile() as err:
        child = _FORKS.Process(
            target=_forked_child, args=(textwrap.dedent(code), env or {}, out.name, err.name)
        )
        child.start()
        child.join(600)
        if child.exitcode is None:
            child.kill()
            child.join()
        return subprocess.CompletedProcess(
            ["<forked>"], child.exitcode, Path(out.name).read_text(), Path(err.name).read_text()
        )


LAUNCH_FAILURE = "CUDA error: unspecified launch failure"


def run_to_device_failure(code: str, env: dict | None = None, then: str = "") -> list[str]:
    """Runs `code`, which enqueues work bound to fail on the device, in a fresh process;
    then synchronizes twice, then runs `then`. Returns the lines of standard output, after
    checking that the work returned, the process lived, and both synchronizations raised the
    launch failure followed by the device check report that the device printed, in
    parentheses."""
    epilogue = """
print("returned")
for attempt in range(2):
    try:
        vexel_mla.synchronize()
    except RuntimeError as e:
        print(e)
print("synchronized")
"""
    result = run_forked(textwrap.dedent(code) + epilogue + textwrap.dedent(then), env)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    end = lines.index("synchronized") if "synchronized" in lines else len(lines)
    returned, *failures = lines[end - 3 : end]
    assert returned == "returned", result.stdout
    reports = [line for line in lines if line.startswith("Device check failed")]
    assert failures[0] in [f"{LAUNCH_FAILURE} ({report})" for report in reports], result.stdout
    assert failures[1] == failures[0], result.stdout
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


def device_has_failed() -> bool:
    """True once a kernel fault has made the emulated device fail every later call."""
    if vexel_mla.backend != "emulator":
        return False
    try:
        vexel_mla.synchronize()
    except RuntimeError:
        return True
    return False


FRESH_PROCESS = "VEXEL_TEST_FRESH_PROCESS"


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    """After a kernel fault has left this process's device failed for good, every later test
    runs in a fresh process of its own, so the rest of the suite still runs and reports; the
    test that faulted shows the emulator's report (kernel, block, thread) in its output."""
    if os.environ.get(FRESH_PROCESS) or not device_has_failed():
        return None
    item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", item.nodeid],
        capture_output=True,
        text=True,
        env={**os.environ, FRESH_PROCESS: "1"},
        cwd=item.config.rootpath,
        timeout=600,
    )
    summary = result.stdout.strip().splitlines()[-1] if result.stdout.strip() else ""
    if result.returncode != 0:
        outcome, longrepr = "failed", f"(in a fresh process)\n{result.stdout}\n{result.stderr}"
    elif "passed" in summary:
        outcome, longrepr = "passed", None
    else:
        outcome, longrepr = (
            "skipped",
            (str(item.path), item.location[1] or 0, "skipped in a fresh process"),
        )
    report = pytest.TestReport(item.nodeid, item.location, {}, outcome, longrepr, "call")
    item.ihook.pytest_runtest_logreport(report=report)
    item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    return True
