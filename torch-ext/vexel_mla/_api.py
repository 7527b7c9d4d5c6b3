"""The public API: the two operators as custom operators of the stable `vexel_mla` namespace,
with schemas that mutate nothing, so that they compose with torch.compile, torch.export and
opcheck. They run on the loaded build's registered operators, whose shape-only (Meta)
implementations also give their shapes under tracing.

The stable namespace serves one build per process: the first copy of the package imported
registers it on its build. A copy of the same build uses it too; a copy of another build (another
version) registers its public operators under a namespace of its own, `vexel_mla_<suffix>`, so
that each copy's functions run its own build's operators."""

import inspect
from typing import Literal, overload

import torch

# A custom operator's first call imports TorchDynamo (its eager path runs with Dynamo disabled):
# seconds of imports that an interrupt could cut halfway, leaving PyTorch half imported for the
# rest of the process. They happen with the package's import instead.
import torch._dynamo  # noqa: F401
from torch import Tensor

from ._build_names import PREFIX
from ._library import Configuration

STABLE_NAMESPACE = "vexel_mla"
_NOT_DIFFERENTIABLE = (
    "vexel_mla.{} is not differentiable: it computes the attention of a decode "
    "step for inference and has no backward"
)


# Set when the operators are defined: the loaded build's configuration, and the namespace of the
# public operators the functions below call, and its name.
_config: Configuration
_raw: torch._ops._OpNamespace  # the loaded build's operators
_public: torch._ops._OpNamespace
namespace: str


def _decode(
    raw_ops,
    q,
    kv_cache,
    block_table,
    cache_seqlens,
    tile_scheduler_metadata,
    num_splits,
    softmax_scale,
    causal,
    kv_scale,
    out=None,
    softmax_lse=None,
    workspace=None,
):
    """The decode call on the raw operators of the public API's arguments, for real and for fake
    tensors alike; with an `out` buffer, the one that writes into it (and into `softmax_lse` if
    given, its accumulators into `workspace` if given). Without a partition, the raw operator
    makes one for the call."""
    args = (q, kv_cache, block_table, cache_seqlens, tile_scheduler_metadata, num_splits)
    if out is not None:
        raw_ops.mla_decode_into(*args, softmax_scale, causal, kv_scale, out, softmax_lse, workspace)
        return out, softmax_lse
    out, lse = raw_ops.mla_decode(*args, softmax_scale, causal, kv_scale)
    return out, lse


def _raise_not_differentiable(name):
    def backward(ctx, *grads):
        raise RuntimeError(_NOT_DIFFERENTIABLE.format(name))

    return backward


def _build_of(public_namespace: str) -> str | None:
    """The build namespace whose operators the public operators of `public_namespace` run, or
    None where there are none."""
    existing = torch._library.custom_ops.OPDEFS.get(f"{public_namespace}::get_mla_metadata")
    if existing is None:
        return None
    return inspect.getclosurevars(existing._init_fn).nonlocals["raw_ops"].name


def define(raw_ops, module_name: str, config: Configuration) -> None:
    """Registers the public operators on `raw_ops`, the namespace of the loaded build (module
    `module_name`), under the stable namespace if it is free or serves this build already, else
    under this build's own; a copy of a build that has them already uses them."""
    global _config, _public, _raw, namespace
    _config = config
    _raw = raw_ops
    if _build_of(STABLE_NAMESPACE) in (None, module_name):
        namespace = STABLE_NAMESPACE
    else:
        namespace = "vexel_mla_" + module_name.removeprefix(PREFIX)
    _public = getattr(torch.ops, namespace)
    if _build_of(namespace) is not None:
        return

    @torch.library.custom_op(f"{namespace}::get_mla_metadata", mutates_args=())
    def _get_mla_metadata(
        cache_seqlens: Tensor, num_heads_per_head_k: int, num_heads_k: int
    ) -> tuple[Tensor, Tensor]:
        metadata, num_splits = raw_ops.mla_metadata(
            cache_seqlens, num_heads_per_head_k, num_heads_k
        )
        return metadata, num_splits

    @torch.library.custom_op(f"{namespace}::mla_decode_with_kvcache", mutates_args=())
    def _mla_decode_with_kvcache(
        q: Tensor,
        kv_cache: Tensor,
        block_table: Tensor,
        cache_seqlens: Tensor,
        tile_scheduler_metadata: Tensor | None = None,
        num_splits: Tensor | None = None,
        kv_scale: Tensor | None = None,
        *,
        softmax_scale: float,
        causal: bool = False,
    ) -> tuple[Tensor, Tensor]:
        # kv_scale is positional here: custom operators take no keyword-only tensors.
        return _decode(
            raw_ops,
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

    @torch.library.custom_op(
        f"{namespace}::mla_decode_with_kvcache_out",
        mutates_args=("out", "softmax_lse", "workspace"),
    )
    def _mla_decode_with_kvcache_out(
        q: Tensor,
        kv_cache: Tensor,
        block_table: Tensor,
        cache_seqlens: Tensor,
        tile_scheduler_metadata: Tensor | None,
        num_splits: Tensor | None,
        kv_scale: Tensor | None,
        out: Tensor,
        softmax_lse: Tensor | None,
        workspace: Tensor | None = None,
        *,
        softmax_scale: float,
        causal: bool = False,
    ) -> None:
        _decode(
            raw_ops,
            q,
            kv_cache,
            block_table,
            cache_seqlens,
            tile_scheduler_metadata,
            num_splits,
            softmax_scale,
            causal,
            kv_scale,
            out,
            softmax_lse,
            workspace,
        )

    @torch.library.custom_op(f"{namespace}::mla_decode_sparse", mutates_args=())
    def _mla_decode_sparse(
        q: Tensor,
        kv_cache: Tensor,
        indices: Tensor,
        tile_scheduler_metadata: Tensor | None = None,
        num_splits: Tensor | None = None,
        *,
        softmax_scale: float,
    ) -> tuple[Tensor, Tensor]:
        out, lse = raw_ops.mla_decode_sparse(
            q, kv_cache, indices, tile_scheduler_metadata, num_splits, softmax_scale
        )
        return out, lse

    @torch.library.custom_op(
        f"{namespace}::mla_decode_sparse_out", mutates_args=("out", "softmax_lse", "workspace")
    )
    def _mla_decode_sparse_out(
        q: Tensor,
        kv_cache: Tensor,
        indices: Tensor,
        tile_scheduler_metadata: Tensor | None,
        num_splits: Tensor | None,
        out: Tensor,
        softmax_lse: Tensor | None,
        workspace: Tensor | None = None,
        *,
        softmax_scale: float,
    ) -> None:
        raw_ops.mla_decode_sparse_into(
            q,
            kv_cache,
            indices,
            tile_scheduler_metadata,
            num_splits,
            softmax_scale,
            out,
            softmax_lse,
            workspace,
        )

    @torch.library.custom_op(f"{namespace}::write_kv_cache", mutates_args=("kv_cache",))
    def _write_kv_cache(
        kv_cache: Tensor,
        new_latent: Tensor,
        slot_mapping: Tensor,
        kv_scale: Tensor | None = None,
        rope: Tensor | None = None,
    ) -> None:
        raw_ops.write_kv_cache(kv_cache, new_latent, slot_mapping, kv_scale, rope)

    # The same calls on fake tensors reach the raw operators' Meta implementations.
    for op in (
        _get_mla_metadata,
        _mla_decode_with_kvcache,
        _mla_decode_with_kvcache_out,
        _mla_decode_sparse,
        _mla_decode_sparse_out,
        _write_kv_cache,
    ):
        op.register_fake(op._init_fn)
    # Autograd formulas go on the functional operators only: PyTorch refuses them on operators
    # that write their inputs.
    for op, name in (
        (_get_mla_metadata, "get_mla_metadata"),
        (_mla_decode_with_kvcache, "mla_decode_with_kvcache"),
        (_mla_decode_sparse, "mla_decode_sparse"),
    ):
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
    return _public.get_mla_metadata(cache_seqlens, num_heads_per_head_k, num_heads_k)


@overload
def mla_decode_with_kvcache(
    q: Tensor,
    kv_cache: Tensor,
    block_table: Tensor,
    cache_seqlens: Tensor,
    tile_scheduler_metadata: Tensor | None = None,
    num_splits: Tensor | None = None,
    *,
    softmax_scale: float,
    causal: bool = False,
    kv_scale: Tensor | None = None,
    out: Tensor | None = None,
    softmax_lse: Tensor | None = None,
    workspace: Tensor | None = None,
    return_lse: Literal[True] = True,
) -> tuple[Tensor, Tensor]: ...
@overload
def mla_decode_with_kvcache(
    q: Tensor,
    kv_cache: Tensor,
    block_table: Tensor,
    cache_seqlens: Tensor,
    tile_scheduler_metadata: Tensor | None = None,
    num_splits: Tensor | None = None,
    *,
    softmax_scale: float,
    causal: bool = False,
    kv_scale: Tensor | None = None,
    out: Tensor | None = None,
    softmax_lse: Tensor | None = None,
    workspace: Tensor | None = None,
    return_lse: Literal[False],
) -> Tensor: ...
def mla_decode_with_kvcache(
    q: Tensor,
    kv_cache: Tensor,
    block_table: Tensor,
    cache_seqlens: Tensor,
    tile_scheduler_metadata: Tensor | None = None,
    num_splits: Tensor | None = None,
    *,
    softmax_scale: float,
    causal: bool = False,
    kv_scale: Tensor | None = None,
    out: Tensor | None = None,
    softmax_lse: Tensor | None = None,
    workspace: Tensor | None = None,
    return_lse: bool = True,
) -> tuple[Tensor, Tensor] | Tensor:
    """Attention of the new query tokens of every sequence over its paged KV cache.

    Args:
        q: (batch, query tokens, query heads, 576), bfloat16 or float16: the new tokens' queries.
        kv_cache: (pages, 64, KV heads, 576), q's dtype or float8_e4m3fn: the paged cache, 64
            tokens per page. The keys are all 576 channels, the values their first 512; the query
            heads must be a multiple of the KV heads, and each group of consecutive query heads
            shares one KV head. An FP8 cache holds codes: each key and value is its code times
            `kv_scale` (see `quantize_kv_cache`); it is read at half the bytes per token. A
            cache of three dimensions, (pages, 64, 576), is one KV head's.
        block_table: int32 (batch, pages per sequence): the page of each 64-token block of each
            sequence, in order. The first ceil(length / 64) entries of a row are read and must
            lie below the number of pages (checked on the device); the entries past them are
            never read and may hold anything (-1, say), so rows are padded to a common width.
        cache_seqlens: int32 (batch,): valid cache tokens of each sequence (the new tokens
            included: they are the last ones).
        tile_scheduler_metadata, num_splits: the work partition from `get_mla_metadata` for these
            cache lengths and this head configuration; computed here when not given.
        softmax_scale: factor on the query-key products; positive, and required, since only the
            model knows it. In absorbed MLA the scores are those of the model's attention before
            absorption, so the scale is the model's: 1 / sqrt(qk_nope_head_dim +
            qk_rope_head_dim) (192 ** -0.5 for 128 + 64), times the square of the rope-scaling
            factor where the model scales its attention (mscale * mscale), not 576 ** -0.5. The
            kernels hold it as a float32 number; results are sound from the smallest normal
            float32 (about 1.2e-38) up to 1e7, and other values raise.
        causal: with several query tokens, token t sees the cache up to its own position.
        kv_scale: float32, one element, on the cache's device: the scale of an FP8 cache, read
            on the device (so one captured graph serves every scale); only with an FP8 cache.
        out: a buffer for the output, (batch, query tokens, query heads, 512) in q's dtype on
            q's device, any strides with a contiguous last dimension (a slice of a wider buffer)
            and rows at 16-byte boundaries; written in place and returned.
        softmax_lse: a buffer for the log-sum-exp, float32 (batch, query heads, query tokens) on
            q's device, any strides with a contiguous last dimension; written in place and
            returned. Neither buffer may share memory with an input or with the other.
        workspace: memory the caller keeps for the split accumulators, a contiguous uint8 or
            float32 tensor on q's device of at least `decode_workspace_size(q, kv_cache,
            tile_scheduler_metadata)` bytes; the call allocates them (from PyTorch's caching
            allocator) otherwise. Under CUDA-graph capture either works: a workspace keeps the
            addresses the caller's, the allocation comes from the graph's pool.
        return_lse: False returns out alone.

    Returns:
        (out, softmax_lse), or out alone when not return_lse: out (batch, query tokens, query
        heads, 512) in q's dtype, and the float32 log-sum-exp of the scaled scores (batch, query
        heads, query tokens); +inf for a row without keys. Enqueued on the current stream;
        nothing waits for it. Not differentiable.
    """
    schedule = (q, kv_cache, block_table, cache_seqlens, tile_scheduler_metadata, num_splits)
    if out is None and softmax_lse is None and workspace is None:
        out, softmax_lse = _public.mla_decode_with_kvcache(
            *schedule, kv_scale, softmax_scale=softmax_scale, causal=causal
        )
    else:
        if out is None:
            out = q.new_empty((*q.shape[:3], _config.head_size_v))
        if softmax_lse is None and return_lse:
            softmax_lse = q.new_empty((q.shape[0], q.shape[2], q.shape[1]), dtype=torch.float32)
        _public.mla_decode_with_kvcache_out(
            *schedule,
            kv_scale,
            out,
            softmax_lse,
            workspace,
            softmax_scale=softmax_scale,
            causal=causal,
        )
    return (out, softmax_lse) if return_lse else out


@overload
def mla_decode_sparse(
    q: Tensor,
    kv_cache: Tensor,
    indices: Tensor,
    *,
    softmax_scale: float,
    tile_scheduler_metadata: Tensor | None = None,
    num_splits: Tensor | None = None,
    out: Tensor | None = None,
    softmax_lse: Tensor | None = None,
    workspace: Tensor | None = None,
    return_lse: Literal[True] = True,
) -> tuple[Tensor, Tensor]: ...
@overload
def mla_decode_sparse(
    q: Tensor,
    kv_cache: Tensor,
    indices: Tensor,
    *,
    softmax_scale: float,
    tile_scheduler_metadata: Tensor | None = None,
    num_splits: Tensor | None = None,
    out: Tensor | None = None,
    softmax_lse: Tensor | None = None,
    workspace: Tensor | None = None,
    return_lse: Literal[False],
) -> Tensor: ...
def mla_decode_sparse(
    q: Tensor,
    kv_cache: Tensor,
    indices: Tensor,
    *,
    softmax_scale: float,
    tile_scheduler_metadata: Tensor | None = None,
    num_splits: Tensor | None = None,
    out: Tensor | None = None,
    softmax_lse: Tensor | None = None,
    workspace: Tensor | None = None,
    return_lse: bool = True,
) -> tuple[Tensor, Tensor] | Tensor:
    """Attention of every new query token over its own list of cache slots (sparse attention).

    Args:
        q: (batch, query tokens, heads, 576), bfloat16 or float16; all heads share the one cache
            head.
        kv_cache: the paged cache, 64 tokens a page, one head: (pages, 64, 1, 576) (or (pages,
            64, 576)) in q's dtype,
            or an FP8 record cache (bfloat16 q only), uint8 or float8_e4m3fn (pages, 64, 1, 656):
            per token the 512 latent channels as float8_e4m3fn codes, four float32 scales (one
            per 128 latent channels: value = code * scale), then the 64 rotary channels as bf16
            (see `write_kv_cache`, `pack_fp8_records`). The values are the first 512 channels.
        indices: int32 (batch, query tokens, topk), any topk >= 1, last dimension contiguous:
            each query token's cache slots, page * 64 + row. -1 is no entry, anywhere in a list;
            a slot listed twice counts twice. A slot at or past pages * 64 (or below -1) fails on
            the device, as a page index outside the cache does in the paged decode, and is never
            read.
        softmax_scale: the model's factor on the query-key products, as for
            `mla_decode_with_kvcache`.
        tile_scheduler_metadata, num_splits: the partition from `get_mla_metadata(lengths,
            heads, 1)` with `lengths` int32 of batch * query tokens entries, all topk: the same
            for every layer of a step, so compute it once per step; computed here when not
            given.
        out, softmax_lse, workspace, return_lse: as for `mla_decode_with_kvcache`
            (`decode_workspace_size(..., sparse=True)`).

    Returns:
        (out, softmax_lse), or out alone when not return_lse: out (batch, query tokens, heads,
        512) in q's dtype, softmax_lse float32 (batch, heads, query tokens); a token whose list
        has no entry gets zeros and +inf. Enqueued on the current stream; nothing waits for it,
        and fixed shapes make it valid under CUDA-graph capture. Not differentiable.
    """
    schedule = (q, kv_cache, indices, tile_scheduler_metadata, num_splits)
    if out is None and softmax_lse is None and workspace is None:
        out, softmax_lse = _public.mla_decode_sparse(*schedule, softmax_scale=softmax_scale)
    else:
        if out is None:
            out = q.new_empty((*q.shape[:3], _config.head_size_v))
        if softmax_lse is None and return_lse:
            softmax_lse = q.new_empty((q.shape[0], q.shape[2], q.shape[1]), dtype=torch.float32)
        _public.mla_decode_sparse_out(
            *schedule, out, softmax_lse, workspace, softmax_scale=softmax_scale
        )
    return (out, softmax_lse) if return_lse else out


def decode_workspace_size(
    q: Tensor, kv_cache: Tensor, tile_scheduler_metadata: Tensor | None = None, *, sparse=False
) -> int:
    """Bytes of the `workspace=` a decode call over `q` and `kv_cache` needs (its split
    accumulators); for the partition `tile_scheduler_metadata`, or without one for the most
    partitions a call may have. `sparse=True` for `mla_decode_sparse`, whose query tokens each
    hold their own split slots."""
    batch, tokens, heads = q.shape[:3]
    partitions = (
        _config.max_partitions
        if tile_scheduler_metadata is None
        else tile_scheduler_metadata.shape[0]
    )
    if sparse:
        return _raw.decode_workspace_size(batch * tokens, 1, heads, partitions)
    heads_k = kv_cache.shape[2] if kv_cache.dim() == 4 else 1
    return _raw.decode_workspace_size(batch, heads_k, tokens * heads // max(heads_k, 1), partitions)


def write_kv_cache(
    kv_cache: Tensor,
    new_latent: Tensor,
    slot_mapping: Tensor,
    *,
    kv_scale: Tensor | None = None,
    rope: Tensor | None = None,
) -> None:
    """Writes the latent rows of a step's new tokens into the paged cache, in place.

    Args:
        kv_cache: (pages, 64, KV heads, 576), bfloat16, float16 or float8_e4m3fn, on
            `vexel_mla.device`: the cache `mla_decode_with_kvcache` reads; or a cache of FP8
            records, uint8 (pages, 64, KV heads, 656), which gets each row as
            `pack_fp8_records` makes it, bit for bit.
        new_latent: (tokens, KV heads, 576), bfloat16 or float16 (kv_cache's dtype for a 16-bit
            cache): each new token's latent row per KV head, the 512 value channels first. With
            `rope`, only those 512: (tokens, KV heads, 512), or (tokens, 512) for one KV head.
        slot_mapping: int64 or int32 (tokens,), contiguous: token i goes to page
            slot_mapping[i] // 64 at offset slot_mapping[i] % 64. A negative slot skips the token
            (padding); a slot at or past pages * 64 fails on the device, as a page index outside
            the cache does in the decode. Two tokens must not share a slot.
        kv_scale: float32, one element, on kv_cache's device; for a float8_e4m3fn cache only,
            where it is required: the cache holds float8_e4m3fn(value / kv_scale), rounded as
            PyTorch's cast rounds (to nearest even, saturating at +-448, NaN stays NaN), and the
            decode reads code * kv_scale. It is read on the device, never on the host. A cache
            of records holds its own scales and takes none.
        rope: the rows' 64 rotary channels, apart from their latent part in `new_latent`, for an
            engine that holds the two as separate tensors: (tokens, KV heads, 64), or
            (tokens, 64) for one KV head, of new_latent's dtype. The cache gets what the joined
            rows would give it, bit for bit.

    new_latent and rope may have any strides whose last one is 1, with rows that start at
    16-byte boundaries (the kernels read 16-byte pieces).

    Enqueued on the current stream; nothing waits for it. Not differentiable.
    """
    _public.write_kv_cache(kv_cache, new_latent, slot_mapping, kv_scale, rope)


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


# The bits of the NaNs of a record: its group's scale (float32) and a rotary channel converted
# from float16 (bfloat16), as PyTorch's conversions on the host give them; and the NaN code's
# magnitude.
_SCALE_NAN = 0x7FC00000
_ROPE_NAN = 0x7FC0
_CODE_NAN = 0x7F


def _record_layout() -> tuple[int, int]:
    """(latent channels, groups) of a record: one code byte per latent channel before the
    scales, one float32 scale per group."""
    latent = _config.record_scale_offset
    return latent, latent // _config.record_group_size


def _check_cache(name: str, t: Tensor, dtypes: tuple[torch.dtype, ...], row: int) -> None:
    if t.dtype not in dtypes:
        raise TypeError(
            f"{name}: expected a tensor of dtype {' or '.join(map(str, dtypes))}, got {t.dtype}"
        )
    if t.dim() != 4 or t.shape[1] != _config.page_size or t.shape[3] != row:
        page = _config.page_size
        raise ValueError(
            f"{name}: expected shape (pages, {page}, KV heads, {row}), got {tuple(t.shape)}"
        )


def pack_fp8_records(kv_cache: Tensor) -> Tensor:
    """The FP8 records of a whole 16-bit cache, as `write_kv_cache` writes them into a record
    cache, bit for bit; for tests and for converting a cache.

    Each token's (and KV head's) row becomes one record of `vexel_mla.config.record_bytes`
    bytes: first the codes, where per group of `vexel_mla.config.record_group_size` latent
    channels scale = (largest |value| of the group) / 448 in float32 and code =
    float8_e4m3fn(float32(value) / scale), rounded as PyTorch's cast rounds (to nearest even,
    saturating at +-448); then the groups' float32 scales, little-endian; then the 64 rotary
    channels as bfloat16 (float16 ones rounded to nearest even). Special values:

    - a group of zeros (of either sign) has scale 0 and codes 0;
    - a NaN in a group makes its scale NaN (bits 0x7fc00000), and every code of the group then
      the NaN code of its value's sign;
    - an infinity makes the scale infinite: the group's finite values get zero codes of their
      sign, its infinities NaN codes, so the group reads back as NaN;
    - a NaN rotary channel of a float16 cache becomes bfloat16 0x7fc0; a bfloat16 cache's rotary
      channels are copied as they are, NaNs included.

    Args:
        kv_cache: (pages, 64, KV heads, 576), bfloat16 or float16, on any device.

    Returns:
        uint8 (pages, 64, KV heads, `vexel_mla.config.record_bytes`) on the cache's device,
        computed there with plain PyTorch operations.
    """
    _check_cache("pack_fp8_records", kv_cache, (torch.bfloat16, torch.float16), _config.head_size)
    latent_channels, groups = _record_layout()
    latent = kv_cache[..., :latent_channels].unflatten(-1, (groups, -1))
    values = latent.float()
    amax = values.abs().amax(-1, keepdim=True)
    scale = torch.where(
        amax.isnan(),
        torch.tensor(_SCALE_NAN, dtype=torch.int32).view(torch.float32),
        amax / _E4M3_MAX,
    )
    quotient = values / scale
    codes = quotient.to(torch.float8_e4m3fn).view(torch.uint8)
    # The codes' sign bit, from the 16-bit value's.
    sign = (latent.view(torch.int16) < 0).to(torch.uint8) << 7
    codes = torch.where(quotient.isnan(), sign | _CODE_NAN, codes)
    codes = torch.where(amax == 0, 0, codes).flatten(-2)
    rope = kv_cache[..., latent_channels:]
    if rope.dtype != torch.bfloat16:
        nan = torch.tensor(_ROPE_NAN, dtype=torch.int16).view(torch.bfloat16)
        rope = torch.where(rope.isnan(), nan, rope.to(torch.bfloat16))
    return torch.cat(
        [
            codes,
            scale.flatten(-2).view(torch.uint8),
            rope.contiguous().view(torch.uint8),
        ],
        dim=-1,
    )


def _dequantise_records(records: Tensor, dtype: torch.dtype) -> Tensor:
    """The rows of uint8 records (..., record bytes) in `dtype`: latent = code * scale, in
    float64 for float64 and in float32 otherwise, then cast; the rotary channels from bfloat16."""
    latent_channels, groups = _record_layout()
    scale_offset, rope_offset = _config.record_scale_offset, _config.record_rope_offset
    product = torch.float64 if dtype == torch.float64 else torch.float32
    codes = records[..., :latent_channels].view(torch.float8_e4m3fn).to(product)
    scales = records[..., scale_offset:rope_offset].contiguous().view(torch.float32).to(product)
    latent = (codes.unflatten(-1, (groups, -1)) * scales[..., None]).flatten(-2)
    rope = records[..., rope_offset:].contiguous().view(torch.bfloat16)
    return torch.cat([latent.to(dtype), rope.to(dtype)], dim=-1)


_UNPACKED_DTYPES = (torch.bfloat16, torch.float16, torch.float32, torch.float64)


def unpack_fp8_records(records: Tensor, dtype: torch.dtype) -> Tensor:
    """The values a cache of FP8 records holds (see `pack_fp8_records`), as a 16-bit or wider
    cache.

    Args:
        records: uint8 (pages, 64, KV heads, `vexel_mla.config.record_bytes`), on any device.
        dtype: bfloat16, float16, float32 or float64.

    Returns:
        (pages, 64, KV heads, 576) of `dtype` on the records' device: each latent channel is
        float32(code) * its group's float32 scale, computed in float32 and rounded to `dtype`
        (in float64 for float64, where the product is exact), a NaN code giving NaN; the
        rotary channels are the bfloat16 ones in `dtype`.
    """
    _check_cache("unpack_fp8_records", records, (torch.uint8,), _config.record_bytes)
    if dtype not in _UNPACKED_DTYPES:
        names = " or ".join(map(str, _UNPACKED_DTYPES))
        raise TypeError(f"unpack_fp8_records: dtype must be {names}, got {dtype}")
    return _dequantise_records(records, dtype)
