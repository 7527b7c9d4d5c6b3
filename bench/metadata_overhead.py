"""What get_mla_metadata costs a decode step: the host time of one call (argument checks, two
allocations and the enqueue of the scheduler kernel) and, on a GPU, the scheduler kernel's own
time from events around a single launch. Both are medians over many calls. On the emulated
device the host time includes running the scheduler on the CPU and there is no device time.

    .venv/bin/python bench/metadata_overhead.py [--batch 128] [--calls 2000]
"""

import argparse
import random
import statistics
import time

import torch

import vexel_mla

# Calls enqueued between two waits for the device, well below the depth of the launch queue,
# so that no timed call waits for a free slot.
CALLS_PER_WAIT = 100
# GPU clock cycles the stream spins before each timed launch (tens of microseconds), so that the
# launch is queued behind the start event before the stream reaches it: the events then frame
# the kernel alone, not the host's enqueue.
HOLD_CYCLES = 100_000


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--batch", type=int, default=128)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--heads", type=int, default=128, help="query rows per KV head")
    args = parser.parse_args()

    rng = random.Random(0)
    seqlens = torch.tensor([rng.randint(1, 8192) for _ in range(args.batch)], dtype=torch.int32,
                           device=vexel_mla.device)

    def call():
        vexel_mla.ops.get_mla_metadata(seqlens, args.heads, 1)

    for _ in range(10):
        call()
    vexel_mla.synchronize()
    host = []
    for i in range(args.calls):
        start = time.perf_counter()
        call()
        host.append(time.perf_counter() - start)
        if i % CALLS_PER_WAIT == CALLS_PER_WAIT - 1:
            vexel_mla.synchronize()
    vexel_mla.synchronize()
    q1, median, q3 = statistics.quantiles(host, n=4)
    print(f"{vexel_mla.backend}: batch {args.batch}, host time per call: median {median * 1e6:.1f} us "
          f"(quartiles {q1 * 1e6:.1f}-{q3 * 1e6:.1f} us, {args.calls} calls)")

    if vexel_mla.backend == "cuda":
        begin, end = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
        device = []
        for _ in range(args.calls):
            torch.cuda._sleep(HOLD_CYCLES)
            begin.record()
            call()
            end.record()
            end.synchronize()
            device.append(begin.elapsed_time(end) / 1e3)
        q1, median, q3 = statistics.quantiles(device, n=4)
        print(f"scheduler kernel time (events around one launch): median {median * 1e6:.1f} us "
              f"(quartiles {q1 * 1e6:.1f}-{q3 * 1e6:.1f} us)")


if __name__ == "__main__":
    main()
