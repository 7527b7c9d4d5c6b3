"""Inputs for trying the decode step out (a paged cache in the shapes the loaded build is
compiled for, filled with random numbers), and the scheduler's metadata read back as the
pieces of work each partition takes."""

from dataclasses import dataclass

import torch

from . import config
from . import device as _default_device


def paged_problem(
    q_tokens=1,
    q_heads=16,
    heads_k=1,
    seqlens=(100, 300),
    dtype=torch.bfloat16,
    num_pages=None,
    shuffle=True,
    seed=0,
    device=None,
):
    """A decode step's inputs as a dict of q, kcache, block_table and seqlens_k (int32) on
    `device` (the package's device when None). The cache has one spare page, its pages sit in
    shuffled order (in order when not `shuffle`), and the block table is padded by two spare
    columns of -1, so that its rows are strided and a read past a sequence's pages shows."""
    g = torch.Generator().manual_seed(seed)
    page = config.page_size
    blocks = [max(1, -(-n // page)) for n in seqlens]
    num_pages = num_pages or sum(blocks) + 1
    order = torch.randperm(num_pages, generator=g) if shuffle else torch.arange(num_pages)
    table = torch.full((len(seqlens), max(blocks) + 2), -1, dtype=torch.int32)
    used = 0
    for i, n in enumerate(blocks):
        table[i, :n] = order[used : used + n].to(torch.int32)
        used += n
    q = torch.randn(len(seqlens), q_tokens, q_heads, config.head_size, generator=g).to(dtype)
    kcache = torch.randn(num_pages, page, heads_k, config.head_size, generator=g).to(dtype)
    device = device or _default_device
    return dict(
        q=q.to(device),
        kcache=kcache.to(device),
        block_table=table.to(device),
        seqlens_k=torch.tensor(list(seqlens), dtype=torch.int32, device=device),
    )


@dataclass(frozen=True)
class Piece:
    """Tokens [start, end) of sequence `seq`, piece `ordinal` of the `count` it was cut into."""

    seq: int
    start: int
    end: int
    ordinal: int
    count: int

    @property
    def first_block(self) -> int:
        return self.start // config.page_size

    @property
    def blocks(self) -> int:
        return -(-self.end // config.page_size) - self.first_block

    @property
    def cost(self) -> int:
        """What the scheduler charges for the piece: its blocks and a fixed overhead."""
        return self.blocks + config.fixed_overhead_blocks


def split_counts(num_splits) -> list[int]:
    """The pieces each sequence was cut into, from num_splits (their prefix sums)."""
    splits = [int(n) for n in num_splits]
    return [b - a for a, b in zip(splits, splits[1:])]


def partition_pieces(metadata, num_splits, seqlens) -> list[list[Piece]]:
    """The pieces every partition works on, in order, read from the scheduler's metadata and
    num_splits for these cache lengths. A metadata row is (first sequence, its first token, last
    sequence, its end token, the first piece's ordinal, reserved...); an empty partition's row
    ends before it begins."""
    lens, counts = [int(n) for n in seqlens], split_counts(num_splits)
    partitions = []
    for begin_idx, begin_seqlen, end_idx, end_seqlen, ordinal in metadata[:, :5].tolist():
        partitions.append(
            [
                Piece(
                    seq,
                    begin_seqlen if seq == begin_idx else 0,
                    end_seqlen if seq == end_idx else lens[seq],
                    ordinal if seq == begin_idx else 0,
                    counts[seq],
                )
                for seq in range(begin_idx, end_idx + 1)
            ]
        )
    return partitions


def payload_bound(seqlens, num_partitions: int) -> int:
    """The most cost the scheduler lets one partition take: the cost of the whole batch (every
    sequence's blocks and one overhead each) spread evenly, rounded up, plus one overhead for
    the piece a partition may begin with that continues a cut sequence."""
    total = sum(-(-int(n) // config.page_size) + config.fixed_overhead_blocks for n in seqlens)
    return -(-total // num_partitions) + config.fixed_overhead_blocks
