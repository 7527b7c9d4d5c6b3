"""Inputs for trying the decode step out: a paged cache in the shapes the loaded build is
compiled for, filled with random numbers."""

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
