"""The main job: one decode step of a sample batch on the default device. It schedules the
batch, shows how the work is divided (which partition takes which blocks of which sequence),
runs the attention over a paged cache whose pages sit in random order, and checks the result
against a float64 computation."""

import argparse
import math
import time

import torch

import vexel_mla
from vexel_mla import reference

BLOCK, HEAD_SIZE, VALUE_SIZE = reference.PAGE, reference.HEAD_SIZE, reference.VALUE_SIZE


def describe(metadata: torch.Tensor, num_splits: torch.Tensor, seqlens: list[int]) -> list[str]:
    lines = []
    for p, (begin_idx, begin_seqlen, end_idx, end_seqlen, split) in enumerate(metadata[:, :5].tolist()):
        if begin_idx > end_idx:
            lines.append(f"partition {p:3d}: empty")
            continue
        pieces = []
        for seq in range(begin_idx, end_idx + 1):
            start = begin_seqlen if seq == begin_idx else 0
            end = end_seqlen if seq == end_idx else seqlens[seq]
            first, last = start // BLOCK, max(start, end - 1) // BLOCK
            span = "no blocks" if end <= start else (f"block {first}" if first == last else f"blocks {first}-{last}")
            ordinal = split if seq == begin_idx else 0
            pieces.append(f"seq {seq} {span} (tokens {start}-{end}, piece {ordinal})")
        lines.append(f"partition {p:3d}: " + "; ".join(pieces))
    splits = num_splits.tolist()
    lines.append("pieces per sequence: " + ", ".join(str(b - a) for a, b in zip(splits, splits[1:])))
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--seqlens", type=int, nargs="+", default=[100, 1000, 4096, 37, 0, 2500])
    parser.add_argument("--heads", type=int, default=128, help="query heads per KV head")
    parser.add_argument("--heads-k", type=int, default=1, help="KV heads")
    parser.add_argument("--q-tokens", type=int, default=1, help="new query tokens per sequence")
    parser.add_argument("--dtype", choices=["bfloat16", "float16"], default="bfloat16")
    parser.add_argument("--causal", action="store_true")
    args = parser.parse_args()

    dev = vexel_mla.device
    dtype = getattr(torch, args.dtype)
    seqlens = torch.tensor(args.seqlens, dtype=torch.int32, device=dev)
    metadata, num_splits = vexel_mla.get_mla_metadata(seqlens, args.q_tokens * args.heads, args.heads_k)
    vexel_mla.synchronize()
    print(f"backend: {vexel_mla.backend}, {metadata.shape[0]} partitions, seqlens_k = {args.seqlens}")
    print("\n".join(describe(metadata.cpu(), num_splits.cpu(), args.seqlens)))

    g = torch.Generator().manual_seed(0)
    batch, q_heads = len(args.seqlens), args.heads * args.heads_k
    blocks = [-(-n // BLOCK) for n in args.seqlens]
    pages = torch.randperm(sum(blocks), generator=g).to(torch.int32)
    block_table = torch.zeros(batch, max(max(blocks), 1), dtype=torch.int32)
    for b, start in enumerate(torch.tensor([0] + blocks).cumsum(0)[:-1].tolist()):
        block_table[b, : blocks[b]] = pages[start : start + blocks[b]]
    q = torch.randn(batch, args.q_tokens, q_heads, HEAD_SIZE, generator=g).to(dtype)
    kcache = torch.randn(max(sum(blocks), 1), BLOCK, args.heads_k, HEAD_SIZE, generator=g).to(dtype)
    scale = 1 / math.sqrt(HEAD_SIZE)
    q_dev, k_dev, table_dev = q.to(dev), kcache.to(dev), block_table.to(dev)

    start = time.perf_counter()
    out, lse = vexel_mla.ops.mha_fwd_kvcache_mla(
        q_dev, k_dev, k_dev[..., :VALUE_SIZE], VALUE_SIZE, seqlens, table_dev, scale, args.causal, metadata, num_splits
    )
    vexel_mla.synchronize()
    elapsed = time.perf_counter() - start

    ref, _ = reference.attention(q, kcache, block_table, seqlens, scale, args.causal)
    worst = (out.cpu().double() - ref).abs().max().item()
    print(f"decode step: out {tuple(out.shape)} {out.dtype}, softmax_lse {tuple(lse.shape)}, "
          f"{elapsed * 1e3:.1f} ms; largest difference from float64: {worst:.2e}")


if __name__ == "__main__":
    main()
