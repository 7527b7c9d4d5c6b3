"""Decode attention in plain PyTorch, for checking the kernels: the pages of every sequence
are gathered through the block table (or the slots of every query token through its own list),
masked, and attended to in the given dtype."""

import math
from dataclasses import dataclass
from typing import Callable

import torch

from . import config
from ._api import _dequantise_records

# Cache tokens converted to the working dtype at a time, so that the float64 copy of the keys
# stays small however long a sequence is; only the scores are held for a whole sequence.
KEY_CHUNK = 8192


def attention(
    q,
    kcache,
    block_table,
    seqlens_k,
    softmax_scale,
    causal,
    dtype=torch.float64,
    progress: Callable[[int, int], None] | None = None,
    head_size_v: int = config.head_size_v,
):
    """Returns (out, softmax_lse) shaped as the operator's; rows without keys get output 0 and
    log-sum-exp +inf. The shapes are the inputs': the values are the first `head_size_v`
    channels of the keys. All tensors are read on the CPU. The query heads that share a cache
    head are broadcast against it, never copied per head; `progress(done, total)` is called
    after every sequence."""
    q, kcache, table, lens = (t.cpu() for t in (q, kcache, block_table, seqlens_k))
    batch, q_tokens, q_heads, head_size = q.shape
    page, heads_k = kcache.shape[1], kcache.shape[2]
    group = q_heads // heads_k
    out = torch.zeros(batch, q_tokens, q_heads, head_size_v, dtype=dtype)
    lse = torch.full((batch, q_heads, q_tokens), math.inf, dtype=torch.float64)
    for b in range(batch):
        n = int(lens[b])
        if n > 0:
            pages = table[b, : -(-n // page)].long()
            keys = kcache[pages].reshape(-1, heads_k, head_size)[
                :n
            ]  # (n, heads_k, D), no copy per head
            qb = q[b].reshape(q_tokens, heads_k, group, head_size).to(dtype)
            chunks = range(0, n, KEY_CHUNK)
            s = (
                torch.cat(
                    [
                        torch.einsum("tkgd,nkd->kgtn", qb, keys[c : c + KEY_CHUNK].to(dtype))
                        for c in chunks
                    ],
                    dim=-1,
                )
                * softmax_scale
            )  # (heads_k, group, t, n)
            if causal:
                visible = (
                    torch.arange(n)[None, :] <= (n - q_tokens + torch.arange(q_tokens))[:, None]
                )
                s = s.masked_fill(~visible, -math.inf)
            row_lse = torch.logsumexp(s.double(), dim=-1)
            prob = torch.softmax(s, dim=-1).nan_to_num(0.0)
            o = sum(
                torch.einsum(
                    "kgtn,nkc->tkgc",
                    prob[..., c : c + KEY_CHUNK],
                    keys[c : c + KEY_CHUNK, :, :head_size_v].to(dtype),
                )
                for c in chunks
            )
            out[b] = o.reshape(q_tokens, q_heads, head_size_v)
            row_lse = row_lse.reshape(q_heads, q_tokens)
            lse[b] = torch.where(torch.isinf(row_lse) & (row_lse < 0), math.inf, row_lse)
        if progress is not None:
            progress(b + 1, batch)
    return out, lse


def sparse_attention(q, kv_cache, indices, softmax_scale, dtype=torch.float64):
    """Returns (out, softmax_lse) of the attention of every query token over the cache slots its
    own list names, shaped as the decode operator's: out (batch, query tokens, query heads,
    `head_size_v`) in `dtype`, softmax_lse float64 (batch, query heads, query tokens) of the scaled
    scores; a token whose list names no slot gets output 0 and log-sum-exp +inf.

    q is (batch, query tokens, query heads, `head_size`), bfloat16 or float16; kv_cache has one
    head, which every query head attends to: a 16-bit cache (pages, 64, 1, `head_size`), or a
    cache of FP8 records (pages, 64, 1, `config.record_bytes`) uint8, whose keys are
    code * scale in float64 with the rotary channels from bfloat16. Keys are held in `dtype`, so
    a 16-bit `dtype` rounds the dequantised records as a plain 16-bit computation holds them.
    indices is int32 (batch, query tokens, topk): entry page * 64 + row names a slot, -1 none,
    anywhere in the list; a slot listed twice counts twice. All tensors are read on the CPU; the
    keys are gathered for as many query tokens at a time as KEY_CHUNK list entries make (one at
    least), so that they stay small for long lists."""
    q, kv_cache, indices = (t.cpu() for t in (q, kv_cache, indices))
    batch, q_tokens, q_heads, head_size = q.shape
    slots = kv_cache[:, :, 0].flatten(0, 1)  # (pages * 64, row)
    lists = indices.reshape(batch * q_tokens, -1).long()
    if bool(((lists < -1) | (lists >= slots.shape[0])).any()):
        raise ValueError(f"indices must name slots below {slots.shape[0]}, or be -1")
    rows = q.reshape(batch * q_tokens, q_heads, head_size)
    out = torch.zeros(batch * q_tokens, q_heads, config.head_size_v, dtype=dtype)
    lse = torch.full((batch * q_tokens, q_heads), math.inf, dtype=torch.float64)
    step = max(1, KEY_CHUNK // max(lists.shape[1], 1))
    for start in range(0, rows.shape[0], step):
        listed = lists[start : start + step]
        gathered = slots[listed.clamp(min=0)]  # (tokens, topk, row)
        if gathered.dtype == torch.uint8:
            keys = _dequantise_records(gathered, torch.float64).to(dtype)
        else:
            keys = gathered.to(dtype)
        s = torch.einsum("thd,tnd->thn", rows[start : start + step].to(dtype), keys)
        s = (s * softmax_scale).masked_fill((listed < 0)[:, None, :], -math.inf)
        row_lse = torch.logsumexp(s.double(), dim=-1)
        prob = torch.softmax(s, dim=-1).nan_to_num(0.0)
        out[start : start + step] = torch.einsum(
            "thn,tnc->thc", prob, keys[..., : config.head_size_v]
        )
        lse[start : start + step] = torch.where(row_lse == -math.inf, math.inf, row_lse)
    return (
        out.reshape(batch, q_tokens, q_heads, -1),
        lse.reshape(batch, q_tokens, q_heads).transpose(1, 2).contiguous(),
    )


# The log-sum-exp of every row is float32 in the kernels, and its rounding grows with its
# magnitude (scores in the hundreds carry absolute errors near 1e-3): the error is held to this
# fraction of |lse|, and to this absolute amount where |lse| is below 1.
LSE_TOLERANCE = 1e-4


def compare_lse(lse, ref_lse) -> tuple[float, bool]:
    """(error, rows agree) of a decode step's softmax_lse against the float64 one: the largest
    |lse - float64| / max(|float64|, 1) over the rows with keys, and whether the rows without
    keys (+inf) are the same rows in both."""
    lse, ref_lse = lse.cpu().double(), ref_lse.cpu().double()
    finite = torch.isfinite(ref_lse)
    rows_agree = torch.equal(torch.isfinite(lse), finite) and bool(
        torch.all(lse[~finite] == math.inf)
    )
    if not finite.any():
        return 0.0, rows_agree
    error = (lse[finite] - ref_lse[finite]).abs() / ref_lse[finite].abs().clamp(min=1)
    return error.max().item(), rows_agree


@dataclass
class Check:
    """The errors of a decode step's results against the float64 computation."""

    out_error: torch.Tensor  # per sequence, the largest |out - float64|
    out_tolerance: torch.Tensor  # per sequence, what that error must stay within
    lse_error: float  # the largest softmax_lse error, as compare_lse measures it
    lse_rows_agree: bool  # the rows without keys (+inf) are the same rows in both

    @property
    def failing(self) -> list[int]:
        """The sequences whose output error is over their tolerance (or not a number)."""
        return [b for b, ok in enumerate((self.out_error <= self.out_tolerance).tolist()) if not ok]

    @property
    def passed(self) -> bool:
        return not self.failing and self.lse_rows_agree and self.lse_error <= LSE_TOLERANCE


def check(out, lse, ref_out, ref_lse, plain_out) -> Check:
    """Compares a decode step's (out, softmax_lse) with the float64 results (`ref_out`, `ref_lse`)
    and with `plain_out`, the same step computed plainly in the 16-bit type. Per sequence, the
    output error may be at most twice that of the plain computation (1e-6 where the plain one
    is exact), so that a fault confined to one sequence is not hidden by a larger rounding
    error elsewhere in the batch."""
    batch = ref_out.shape[0]
    err = (out.cpu().double() - ref_out).abs().reshape(batch, -1).amax(dim=1)
    plain = (plain_out.cpu().double() - ref_out).abs().reshape(batch, -1).amax(dim=1)
    lse_error, rows_agree = compare_lse(lse, ref_lse)
    return Check(err, (2 * plain).clamp(min=1e-6), lse_error, rows_agree)
