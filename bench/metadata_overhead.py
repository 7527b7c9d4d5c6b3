"""Host cost of get_mla_metadata per call, and the device time of the scheduler kernel.

On the sm_90a build the host time is what the operator adds to a decode step (two
allocations and one launch); the device time is measured with CUDA events. On the emulated
device both include running the kernel on the CPU.

    .venv/bin/python bench/metadata_overhead.py [--batch 128] [--iters 2000]
"""

import argparse
import random
import time

import torch

import vexel_mla


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--batch", type=int, default=128)
    parser.add_argument("--iters", type=int, default=2000)
    parser.add_argument("--heads", type=int, default=128, help="query rows per KV head")
    args = parser.parse_args()

    rng = random.Random(0)
    seqlens = torch.tensor([rng.randint(1, 8192) for _ in range(args.batch)], dtype=torch.int32,
                           device=vexel_mla.device)
    for _ in range(10):
        vexel_mla.ops.get_mla_metadata(seqlens, args.heads, 1)
    vexel_mla.synchronize()

    start = time.perf_counter()
    for _ in range(args.iters):
        vexel_mla.ops.get_mla_metadata(seqlens, args.heads, 1)
    host = (time.perf_counter() - start) / args.iters
    vexel_mla.synchronize()
    print(f"{vexel_mla.backend}: batch {args.batch}, host time per call {host * 1e6:.1f} us")

    if vexel_mla.backend == "cuda":
        begin, end = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
        begin.record()
        for _ in range(args.iters):
            vexel_mla.ops.get_mla_metadata(seqlens, args.heads, 1)
        end.record()
        torch.cuda.synchronize()
        print(f"device time per call {begin.elapsed_time(end) * 1e3 / args.iters:.1f} us")


if __name__ == "__main__":
    main()
