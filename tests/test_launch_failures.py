"""A launch or a runtime request that fails raises a RuntimeError with the launch code's text and
leaves the process, and the device, usable; a kernel fault while other threads are calling ends
none of them. The emulated device's failure hook (VEXEL_EMU_FAIL) makes the requests fail."""

import pathlib
import re
import threading

import pytest
from test_decode import assert_matches_the_float64_reference, call, make_problem

import vexel_mla

from conftest import run_forked

TESTS = str(pathlib.Path(__file__).parent)

KERNEL = r"vexel_mla/decode_launch\.h:\d+"
SCHEDULER = r"vexel_mla/metadata\.cu:\d+"
OUT_OF_RESOURCES = "too many resources requested for launch"

# failure, operator, the error's text
INJECTED = [
    ("attribute", "decode", rf"CUDA error \({KERNEL}\): invalid argument"),
    ("launch", "decode", rf"CUDA error \({KERNEL}\): {OUT_OF_RESOURCES}"),
    ("launch", "metadata", rf"CUDA error \({SCHEDULER}\): {OUT_OF_RESOURCES}"),
]


@pytest.fixture
def emulator_only():
    if vexel_mla.backend != "emulator":
        pytest.skip("the failure hook is the emulated device's")


def run_operator(ops, which, p, metadata):
    if which == "metadata":
        return ops.get_mla_metadata(p["seqlens_k"], 16, 1)
    return call(ops, p, metadata=metadata)


@pytest.mark.parametrize("failure,which,text", INJECTED, ids=[f"{c[0]}-{c[1]}" for c in INJECTED])
def test_a_failed_request_raises_and_the_process_goes_on(
    ops, emulator_only, monkeypatch, failure, which, text
):
    p = make_problem(seqlens=(100, 300))
    metadata = ops.get_mla_metadata(p["seqlens_k"], 16, 1)
    monkeypatch.setenv("VEXEL_EMU_FAIL", failure)
    with pytest.raises(RuntimeError) as error:
        run_operator(ops, which, p, metadata)
    assert re.fullmatch(text, str(error.value).splitlines()[0]), str(error.value)
    monkeypatch.delenv("VEXEL_EMU_FAIL")
    vexel_mla.synchronize()  # a refused launch does not fail the device
    assert_matches_the_float64_reference(ops, p, False)


def test_fiber_stacks_that_cannot_be_mapped_fail_the_launch_alone(ops, emulator_only, monkeypatch):
    # Each host thread maps its fiber stacks on its first launch: a new thread, on its own.
    monkeypatch.setenv("VEXEL_EMU_THREADS", "1")
    p = make_problem(seqlens=(100, 300))
    texts = []

    def on_a_new_thread():
        try:
            ops.get_mla_metadata(p["seqlens_k"], 16, 1)
        except RuntimeError as e:
            texts.append(str(e).splitlines()[0])

    monkeypatch.setenv("VEXEL_EMU_FAIL", "stack")
    thread = threading.Thread(target=on_a_new_thread)
    thread.start()
    thread.join()
    assert len(texts) == 1 and re.fullmatch(
        rf"CUDA error \({SCHEDULER}\): {OUT_OF_RESOURCES}", texts[0]
    )
    monkeypatch.delenv("VEXEL_EMU_FAIL")
    thread = threading.Thread(target=on_a_new_thread)
    thread.start()
    thread.join()
    assert len(texts) == 1
    vexel_mla.synchronize()
    assert_matches_the_float64_reference(ops, p, False)


def test_a_kernel_fault_while_other_threads_call_ends_no_thread(emulator_only):
    # Threads call both operators in a loop while the main thread enqueues a call whose metadata
    # fails a device check and synchronizes: each thread sees the lost device, with the check's
    # text, and the process finishes.
    result = run_forked(
        f"""
        import sys, threading
        sys.path.insert(0, {TESTS!r})
        import test_decode as T, vexel_mla
        p = T.make_problem(seqlens=(100, 300))
        texts, started = set(), threading.Barrier(9)

        def worker():
            started.wait()
            for _ in range(200):
                try:
                    T.call(vexel_mla.ops, p)
                except RuntimeError as e:
                    texts.add(str(e).splitlines()[0])
                    return

        threads = [threading.Thread(target=worker) for _ in range(8)]
        for t in threads:
            t.start()
        started.wait()
        rows = T.int32([[2, 0, 1, 300, 0, 0, 0, 0]] * 32, vexel_mla.device)
        T.call(vexel_mla.ops, p, metadata=(rows, T.int32([0, 40, 41], vexel_mla.device)))
        lost_here = "synchronize raised nothing"
        try:
            vexel_mla.synchronize()
        except RuntimeError as e:
            lost_here = str(e)
        # Printed once the threads have ended: standard output is unbuffered under the test
        # runner, and a thread's combine kernel may print the recorded check between the two
        # writes of a print.
        for t in threads:
            t.join()
        print(lost_here)
        for text in sorted(texts):
            print(text)
        print("alive")
        """,
        env={"VEXEL_EMU_THREADS": "2"},
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[-1] == "alive", result.stdout
    reports = [line for line in lines if line.startswith("Device check failed")]
    # However many threads' combine kernels find the recorded check, it is printed once.
    assert len(reports) == 1, result.stdout
    failure = f"unspecified launch failure ({reports[0]})"
    assert f"CUDA error: {failure}" in lines, result.stdout
    # The device printf interleaves; what the threads raised is printed after they ended.
    raised = lines[lines.index(f"CUDA error: {failure}") + 1 : -1]
    lost = f"an earlier kernel failed and the device runs nothing more: CUDA error: {failure}"
    assert [line for line in raised if not line.startswith("Device check failed")] == [lost]
