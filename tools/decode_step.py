"""The main job: schedules one decode step of a sample batch on the default device and shows
how the work is divided (which partition takes which blocks of which sequence)."""

import argparse

import torch

import vexel_mla

BLOCK = 64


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
    args = parser.parse_args()

    seqlens = torch.tensor(args.seqlens, dtype=torch.int32, device=vexel_mla.device)
    metadata, num_splits = vexel_mla.get_mla_metadata(seqlens, args.q_tokens * args.heads, args.heads_k)
    vexel_mla.synchronize()
    print(f"backend: {vexel_mla.backend}, {metadata.shape[0]} partitions, seqlens_k = {args.seqlens}")
    print("\n".join(describe(metadata.cpu(), num_splits.cpu(), args.seqlens)))


if __name__ == "__main__":
    main()
