"""Ctrl-C during a long emulated call: the grid stops between blocks, the call raises an error
that says so, and the process goes on to run later calls."""

import os
import re
import signal
import subprocess
import sys
import textwrap

import pytest

import vexel_mla

pytestmark = pytest.mark.skipif(
    vexel_mla.backend != "emulator", reason="the emulated device's launch loop"
)

# A decode of some 15 s on two host threads; a line once its first blocks have finished, so that
# the signal comes while the grid runs.
CHILD = """
import signal, threading, time, vexel_mla
from vexel_mla.testing import paged_problem

# Python leaves SIGINT ignored when it starts with it ignored, as under a shell's background job.
signal.signal(signal.SIGINT, signal.default_int_handler)

def decode(p):
    vexel_mla.mla_decode_with_kvcache(
        p["q"], p["kcache"], p["block_table"], p["seqlens_k"], softmax_scale=0.05
    )

def announce():
    while vexel_mla.ops.emulator_progress()[0] == 0:
        time.sleep(0.01)
    print("running", flush=True)

threading.Thread(target=announce, daemon=True).start()
try:
    decode(paged_problem(q_heads=128, seqlens=(6000,) * 16))
    print("completed", flush=True)
except RuntimeError as e:
    print(e, flush=True)
decode(paged_problem(seqlens=(70, 200)))
vexel_mla.synchronize()
print("later call ran", flush=True)
"""


def test_sigint_abandons_a_long_emulated_call_and_the_process_goes_on():
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(CHILD)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**os.environ, "VEXEL_EMU_THREADS": "2"},
    )
    try:
        assert child.stdout.readline() == "running\n"
        os.kill(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=300)
    finally:
        child.kill()
    assert child.returncode == 0, err
    interrupted, later = out.splitlines()
    assert re.fullmatch(
        r"CUDA error \(vexel_mla/decode_launch\.h:\d+\): the launch was interrupted \(SIGINT\) "
        r"and its grid abandoned",
        interrupted,
    ), err
    assert later == "later call ran", err


def test_the_first_call_imports_nothing_an_interrupt_could_cut():
    # What the operators' first call would import lazily comes with the package, so a Ctrl-C in
    # that call cannot leave a module half imported.
    result = subprocess.run(
        [
            sys.executable,
            "-c",
            textwrap.dedent(
                """
                import sys, vexel_mla
                from vexel_mla.testing import paged_problem
                p = paged_problem(q_heads=16, seqlens=(10,))
                before = set(sys.modules)
                vexel_mla.mla_decode_with_kvcache(
                    p["q"], p["kcache"], p["block_table"], p["seqlens_k"], softmax_scale=0.1
                )
                vexel_mla.synchronize()
                print(sorted(set(sys.modules) - before))
                """
            ),
        ],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]", result.stdout
