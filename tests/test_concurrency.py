"""The operators called from several Python threads at once give what serial calls give, and
repeated calls do not grow the process's memory."""

import threading
import time

import torch
from test_decode import call, make_problem

import vexel_mla

PROBLEMS = [
    dict(seqlens=(100, 300), q_heads=16),
    dict(seqlens=(1, 64, 65), q_tokens=2, q_heads=8, dtype=torch.float16),
    dict(seqlens=(700,), q_heads=7),
    dict(seqlens=(0, 130), q_heads=32, heads_k=2),
]


def test_threads_at_once_give_the_serial_results(ops, sm_count):
    sm_count(6)
    problems = [make_problem(seed=i, **args) for i, args in enumerate(PROBLEMS)]
    causal = [i % 2 == 1 for i in range(len(problems))]
    serial = [call(ops, p, causal=c) for p, c in zip(problems, causal)]
    vexel_mla.synchronize()

    mismatches, errors, rounds = [], [], [0] * len(problems)
    # Each thread keeps calling for 3 s and at least twice, so the calls overlap however slow
    # the machine is.
    deadline = time.monotonic() + 3.0
    start = threading.Barrier(len(problems))

    def worker(i):
        try:
            start.wait()
            while rounds[i] < 2 or time.monotonic() < deadline:
                out, lse = call(ops, problems[i], causal=causal[i])
                vexel_mla.synchronize()
                if not (torch.equal(out, serial[i][0]) and torch.equal(lse, serial[i][1])):
                    mismatches.append(i)
                rounds[i] += 1
        except Exception as e:  # reported below, with the problem it came from
            errors.append((i, e))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(problems))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and mismatches == [], (errors, mismatches)


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def test_repeated_calls_do_not_grow_memory(ops, sm_count):
    sm_count(4)
    p = make_problem(seqlens=(65, 10), q_heads=2)

    def calls(n):
        for _ in range(n):
            metadata = ops.get_mla_metadata(p["seqlens_k"], 2, 1)
            call(ops, p, metadata=metadata)
        vexel_mla.synchronize()

    calls(50)  # allocator caches and first-call set-up settle
    before = resident_bytes()
    calls(300)
    growth = resident_bytes() - before
    # One call allocates some 30 KiB of outputs and accumulators; leaking them would show as 9 MiB.
    assert growth < 4 << 20, growth
