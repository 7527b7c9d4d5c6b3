"""The public API: the two operators as custom operators of the stable `vexel_mla` namespace,
with schemas that mutate nothing, so that they compose with torch.compile, torch.export and
opcheck. They run on the loaded build's registered operators, whose shape-only (Meta)
implementations also give their shapes under tracing."""

import inspect
import warnings

import torch
from torch import Tensor

from ._library import Configuration

NAMESPACE = "vexel_mla"
_NOT_DIFFERENTIABLE = (
    "vexel_mla.{} is not differentiable: it computes the attention of a decode "
    "step for inference and has no backward"
)
_METADATA_TOGETHER = "tile_scheduler_metadata and num_splits are passed together or not at all"


def _schedule_shape(q: Tensor, kv_cache: Tensor) -> tuple[int, int]:
    """Query rows per cache head and cache heads, for the schedule; 1 where the shapes are
    wrong, since the decode checks then say what is wrong, and 1 row for a query without
    tokens, where nothing is scheduled."""
    if kv_cache.dim() != 4 or kv_cache.shape[2] == 0:
        return 1, 1
    heads_k = kv_cache.shape[2]
    if q.dim() != 4 or q.shape[2] % heads_k != 0:
        return 1, heads_k
    return max(q.shape[1] * (q.shape[2] // heads_k), 1), heads_k


def _decode(
    raw_ops,
    config: Configuration,
    q,
    kv_cache,
    block_table,
    cache_seqlens,
    tile_scheduler_metadata,
    num_splits,
    softmax_scale,
    causal,
    kv_scale,
):
    """The decode call on the raw operators, for real and for fake tensors alike: with a scale,
    the FP8 one, whose checks say what an FP8 cache needs."""
    if (tile_scheduler_metadata is None) != (num_splits is None):
        raise RuntimeError(_METADATA_TOGETHER)
    if tile_scheduler_metadata is None:
        rows_per_head_k, heads_k = _schedule_shape(q, kv_cache)
        tile_scheduler_metadata, num_splits = raw_ops.get_mla_metadata(
            cache_seqlens, rows_per_head_k, heads_k
        )
    scale = config.head_size**-0.5 if softmax_scale is None else softmax_scale
    if kv_scale is not None:
        out, lse = raw_ops.mha_fwd_kvcache_mla_fp8(
            q,
            kv_cache,
            config.head_size_v,
            cache_seqlens,
            block_table,
            scale,
            causal,
            tile_scheduler_metadata,
            num_splits,
            kv_scale,
        )
        return out, lse
    out, lse = raw_ops.mha_fwd_kvcache_mla(
        q,
        kv_cache,
        kv_cache[..., : config.head_size_v],
        config.head_size_v,
        cache_seqlens,
        block_table,
        scale,
        causal,
        tile_scheduler_metadata,
        num_splits,
    )
    return out, lse


def _raise_not_differentiable(name):
    def backward(ctx, *grads):
        raise RuntimeError(_NOT_DIFFERENTIABLE.format(name))

    return backward


def define(raw_ops, config: Configuration) -> None:
    """Registers the public operators on `raw_ops`, the namespace of the loaded build. A second
    copy of the library in the process leaves them to the copy that registered them first."""
    existing = torch._library.custom_ops.OPDEFS.get(f"{NAMESPACE}::get_mla_metadata")
    if existing is not None:
        warnings.warn(
            f"vexel_mla: the operators of the {NAMESPACE!r} namespace are already registered "
            f"by {inspect.getfile(existing._init_fn)}; {__file__} defers to them",
            stacklevel=3,
        )
        return

    @torch.library.custom_op(f"{NAMESPACE}::get_mla_metadata", mutates_args=())
    def _get_mla_metadata(
        cache_seqlens: Tensor, num_heads_per_head_k: int, num_heads_k: int
    ) -> tuple[Tensor, Tensor]:
        metadata, num_splits = raw_ops.get_mla_metadata(
            cache_seqlens, num_heads_per_head_k, num_heads_k
        )
        return metadata, num_splits

    @torch.library.custom_op(f"{NAMESPACE}::mla_decode_with_kvcache", mutates_args=())
    def _mla_decode_with_kvcache(
        q: Tensor,
        kv_cache: Tensor,
        block_table: Tensor,
        cache_seqlens: Tensor,
        tile_scheduler_metadata: Tensor | None = None,
        num_splits: Tensor | None = None,
        kv_scale: Tensor | None = None,
        *,
        softmax_scale: float | None = None,
        causal: bool = False,
    ) -> tuple[Tensor, Tensor]:
        # kv_scale is positional here: custom operators take no keyword-only tensors.
        return _decode(
            raw_ops,
            config,
            q,
            kv_cache,
            block_table,
            cache_seqlens,
            tile_scheduler_metadata,
            num_splits,
            softmax_scale,
            causal,
            kv_scale,
        )

    for op, name in (
        (_get_mla_metadata, "get_mla_metadata"),
        (_mla_decode_with_kvcache, "mla_decode_with_kvcache"),
    ):
        # The same calls on fake tensors reach the raw operators' Meta implementations.
        op.register_fake(op._init_fn)
        op.register_autograd(_raise_not_differentiable(name))


def get_mla_metadata(
    cache_seqlens: Tensor, num_heads_per_head_k: int, num_heads_k: int
) -> tuple[Tensor, Tensor]:
    """Splits the decode work of a batch into balanced partitions, on the device.

    Args:
        cache_seqlens: int32, shape (batch,), contiguous, on `vexel_mla.device`: the number of
            valid cache tokens of each sequence, at most 4095 sequences.
        num_heads_per_head_k: query rows per cache head: query tokens per sequence times the
            query heads that share one cache head.
        num_heads_k: cache (KV) heads.

    Returns:
        (tile_scheduler_metadata, num_splits): int32 tensors on the same device, one row of 8 per
        partition (at most 160) and batch + 1 prefix sums of the pieces each sequence is cut into.
        The partition does not depend on the cache's dtype: a 16-bit and an FP8 cache of the same
        lengths share it.
        Compute them once per decode step and pass them to every layer's
        `mla_decode_with_kvcache` call of that step: they depend only on the cache lengths and the
        head configuration. The work is enqueued on the current stream; nothing waits for it.
    """
    return torch.ops.vexel_mla.get_mla_metadata(cache_seqlens, num_heads_per_head_k, num_heads_k)


def mla_decode_with_kvcache(
    q: Tensor,
    kv_cache: Tensor,
    block_table: Tensor,
    cache_seqlens: Tensor,
    tile_scheduler_metadata: Tensor | None = None,
    num_splits: Tensor | None = None,
    *,
    softmax_scale: float | None = None,
    causal: bool = False,
    kv_scale: Tensor | None = None,
) -> tuple[Tensor, Tensor]:
    """Attention of the new query tokens of every sequence over its paged KV cache.

    Args:
        q: (batch, query tokens, query heads, 576), bfloat16 or float16: the new tokens' queries.
        kv_cache: (pages, 64, KV heads, 576), q's dtype or float8_e4m3fn: the paged cache, 64
            tokens per page. The keys are all 576 channels, the values their first 512; the query
            heads must be a multiple of the KV heads, and each group of consecutive query heads
            shares one KV head. An FP8 cache holds codes: each key and value is its code times
            `kv_scale` (see `quantize_kv_cache`); it is read at half the bytes per token.
        block_table: int32 (batch, pages per sequence): the page of each 64-token block of each
            sequence, in order. Every index must lie below the number of pages, and each row must
            cover its sequence's length.
        cache_seqlens: int32 (batch,): valid cache tokens of each sequence (the new tokens
            included: they are the last ones).
        tile_scheduler_metadata, num_splits: the work partition from `get_mla_metadata` for these
            cache lengths and this head configuration; computed here when not given.
        softmax_scale: factor on the query-key products, 576 ** -0.5 when not given. The kernels
            hold it as a float32 number; results are sound from the smallest normal float32
            (about 1.2e-38) up to 1e7, and other values raise.
        causal: with several query tokens, token t sees the cache up to its own position.
        kv_scale: float32, one element, on the cache's device: the scale of an FP8 cache, read
            on the device (so one captured graph serves every scale); only with an FP8 cache.

    Returns:
        (out, softmax_lse): out (batch, query tokens, query heads, 512) in q's dtype, and the
        float32 log-sum-exp of the scaled scores (batch, query heads, query tokens); +inf for a
        row without keys. Enqueued on the current stream; nothing waits for it. Not
        differentiable.
    """
    return torch.ops.vexel_mla.mla_decode_with_kvcache(
        q,
        kv_cache,
        block_table,
        cache_seqlens,
        tile_scheduler_metadata,
        num_splits,
        kv_scale,
        softmax_scale=softmax_scale,
        causal=causal,
    )


# The largest finite float8_e4m3fn value.
_E4M3_MAX = 448.0


def quantize_kv_cache(kv_cache: Tensor) -> tuple[Tensor, Tensor]:
    """An FP8 copy of a 16-bit (or float32) cache with one scale for the whole tensor, for tests
    and examples; engines quantise as their models ask.

    Returns:
        (fp8_cache, kv_scale): float8_e4m3fn codes of the same shape, rounded to nearest, and a
        float32 tensor of one element on the cache's device such that each value is about its
        code times kv_scale (the cache's largest magnitude maps to 448).
    """
    amax = kv_cache.abs().amax().float().reshape(1)
    kv_scale = torch.where(amax > 0, amax / _E4M3_MAX, torch.ones_like(amax))
    return (kv_cache.float() / kv_scale).to(torch.float8_e4m3fn), kv_scale
