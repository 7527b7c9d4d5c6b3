"""Time of one decode step and the memory bandwidth it reaches.

The decode step reads every cached token row of every sequence once (576 channels per KV
head), so on the sm_90a build the KV bytes over the device time say how close the kernels
run to the GPU's memory bandwidth. On the emulated device the numbers are CPU timings.

    .venv/bin/python bench/decode_bandwidth.py [--batch 64] [--seqlen 4096] [--iters 20]
"""

import argparse
import math
import time

import torch

import vexel_mla

HEAD_SIZE, VALUE_SIZE, PAGE = 576, 512, 64


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--batch", type=int, default=64)
    parser.add_argument("--seqlen", type=int, default=4096, help="cached tokens per sequence")
    parser.add_argument("--heads", type=int, default=128, help="query heads per KV head")
    parser.add_argument("--q-tokens", type=int, default=1)
    parser.add_argument("--dtype", choices=["bfloat16", "float16"], default="bfloat16")
    parser.add_argument("--iters", type=int, default=20)
    args = parser.parse_args()
    if vexel_mla.backend == "emulator" and args.batch * args.seqlen > 16 * 1024:
        print("emulated device: shrinking the problem to 4 sequences of 1024 tokens")
        args.batch, args.seqlen, args.iters = 4, 1024, 3

    dev, dtype = vexel_mla.device, getattr(torch, args.dtype)
    pages_per_seq = math.ceil(args.seqlen / PAGE)
    q = torch.randn(args.batch, args.q_tokens, args.heads, HEAD_SIZE, dtype=dtype, device=dev)
    kcache = torch.randn(args.batch * pages_per_seq, PAGE, 1, HEAD_SIZE, dtype=dtype, device=dev)
    block_table = torch.randperm(args.batch * pages_per_seq, device=dev).to(torch.int32).view(args.batch, -1)
    seqlens = torch.full((args.batch,), args.seqlen, dtype=torch.int32, device=dev)

    def step():
        metadata, num_splits = vexel_mla.ops.get_mla_metadata(seqlens, args.q_tokens * args.heads, 1)
        return vexel_mla.ops.mha_fwd_kvcache_mla(q, kcache, kcache[..., :VALUE_SIZE], VALUE_SIZE, seqlens,
                                                 block_table, HEAD_SIZE ** -0.5, False, metadata, num_splits)

    step()
    vexel_mla.synchronize()
    start = time.perf_counter()
    for _ in range(args.iters):
        step()
    vexel_mla.synchronize()
    seconds = (time.perf_counter() - start) / args.iters

    kv_bytes = args.batch * args.seqlen * HEAD_SIZE * kcache.element_size()
    print(f"{vexel_mla.backend}: batch {args.batch} x {args.seqlen} tokens, {args.heads} heads, {args.dtype}: "
          f"{seconds * 1e3:.3f} ms per step, KV read at {kv_bytes / seconds / 1e9:.1f} GB/s")


if __name__ == "__main__":
    main()
