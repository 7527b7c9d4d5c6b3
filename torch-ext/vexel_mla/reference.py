"""Decode attention in plain PyTorch, for checking the kernels: the pages of every sequence
are gathered through the block table, masked, and attended to in the given dtype."""

import math

import torch

HEAD_SIZE, VALUE_SIZE, PAGE = 576, 512, 64


def attention(q, kcache, block_table, seqlens_k, softmax_scale, causal, dtype=torch.float64):
    """Returns (out, softmax_lse) shaped as the operator's; rows without keys get output 0 and
    log-sum-exp +inf. All tensors are read on the CPU."""
    q, kcache, table, lens = (t.cpu() for t in (q, kcache, block_table, seqlens_k))
    batch, q_tokens, q_heads, _ = q.shape
    heads_k = kcache.shape[2]
    group = q_heads // heads_k
    out = torch.zeros(batch, q_tokens, q_heads, VALUE_SIZE, dtype=dtype)
    lse = torch.full((batch, q_heads, q_tokens), math.inf, dtype=torch.float64)
    for b in range(batch):
        n = int(lens[b])
        if n == 0:
            continue
        pages = table[b, : -(-n // PAGE)].long()
        k = kcache[pages].reshape(-1, heads_k, HEAD_SIZE)[:n].to(dtype)  # (n, heads_k, D)
        k = k.repeat_interleave(group, dim=1).transpose(0, 1)            # (q_heads, n, D)
        s = torch.einsum("thd,hnd->htn", q[b].to(dtype), k) * softmax_scale
        if causal:
            visible = torch.arange(n)[None, :] <= (n - q_tokens + torch.arange(q_tokens))[:, None]
            s = s.masked_fill(~visible[None], -math.inf)
        row_lse = torch.logsumexp(s.double(), dim=-1)
        prob = torch.softmax(s, dim=-1).nan_to_num(0.0)
        out[b] = torch.einsum("htn,hnc->thc", prob, k[..., :VALUE_SIZE])
        lse[b] = torch.where(torch.isinf(row_lse) & (row_lse < 0), math.inf, row_lse)
    return out, lse
