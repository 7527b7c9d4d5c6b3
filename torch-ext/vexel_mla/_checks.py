"""The operators' argument checks for the shape-only implementations, in the order and with
the texts of the library's own checks (the texts come from the loaded library), so that a call
traced by torch.compile or FakeTensorMode fails as the eager call does. Sizes may be symbolic:
every comparison is one PyTorch can guard on."""

import math

import torch

from ._library import Configuration

# Set when the package loads a build.
config: Configuration | None = None
_messages: dict[str, str] = {}


def use(configuration: Configuration, messages: dict[str, str]) -> None:
    global config
    config = configuration
    _messages.update(messages)


def message(name: str, *args) -> str:
    # Floats as C++ streams print them ("0", "-1.5", "nan").
    return _messages[name].format(*(f"{a:g}" if isinstance(a, float) else str(a) for a in args))


def check(condition, name: str, *args) -> None:
    if not condition:
        raise RuntimeError(message(name, *args))


def _same_start(a: torch.Tensor, b: torch.Tensor) -> bool:
    return a.untyped_storage()._cdata == b.untyped_storage()._cdata and (
        a.storage_offset() * a.element_size() == b.storage_offset() * b.element_size()
    )


def _aligned(t: torch.Tensor) -> bool:
    # Buffers from the allocator start at 16-byte boundaries; views move the start.
    if (t.storage_offset() * t.element_size()) % 16 != 0:
        return False
    piece = 16 // t.element_size()
    return all(t.shape[d] <= 1 or t.stride(d) % piece == 0 for d in range(t.dim() - 1))


def get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k, device_type, multiprocessors):
    """Checks the scheduler's arguments; returns the partition count."""
    check(seqlens_k.device.type == device_type, "SeqlensOnDevice")
    check(seqlens_k.is_contiguous(), "SeqlensContiguousDefault")
    check(seqlens_k.dtype == torch.int32, "SeqlensInt32Default")
    check(num_heads_k >= 1, "HeadsKAtLeastOne", num_heads_k)
    check(
        1 <= num_heads_per_head_k <= config.max_rows_per_head,
        "HeadsPerHeadKRange",
        config.max_rows_per_head,
        num_heads_per_head_k,
    )
    num_sequences = seqlens_k.size(0)
    check(num_sequences >= 1, "SeqlensNotEmpty")
    check(
        num_sequences < config.max_batch_size,
        "SeqlensAtMost",
        config.max_batch_size - 1,
        num_sequences,
    )
    row_tiles = -(-num_heads_per_head_k // config.rows_per_tile)
    num_partitions = min(multiprocessors // num_heads_k // row_tiles, config.max_partitions)
    check(num_partitions >= 1, "NoPartitionLeft", num_heads_k, row_tiles, multiprocessors)
    return num_partitions


def regroup(t: torch.Tensor, batch, tokens, heads_k, group, last) -> torch.Tensor:
    """(batch, tokens, heads_k x group, last) -> (batch, tokens x group, heads_k, last)."""
    return (
        t.view(batch, tokens, heads_k, group, last)
        .transpose(2, 3)
        .reshape(batch, tokens * group, heads_k, last)
    )


def unfold(out, lse, batch, tokens, heads_k, group):
    """The operator's outputs in the caller's head layout, by the same views the library uses."""
    out = (
        out.view(batch, tokens, group, heads_k, out.shape[-1])
        .transpose(2, 3)
        .reshape(batch, tokens, heads_k * group, out.shape[-1])
    )
    lse = (
        lse.view(batch, heads_k, tokens, group)
        .transpose(2, 3)
        .reshape(batch, heads_k * group, tokens)
    )
    return out, lse


def mha_fwd_kvcache_mla(
    q,
    kcache,
    vcache,
    head_size_v,
    seqlens_k,
    block_table,
    softmax_scale,
    tile_scheduler_metadata,
    num_splits,
    device_type,
    capability,
    kv_scale=None,
):
    """Checks the decode operator's arguments, over an FP8 cache when `kv_scale` is given;
    returns (batch, tokens, KV heads, group)."""
    check(capability == (9, 0), "IsSm90")
    if kv_scale is None:
        check(kcache.dtype == q.dtype, "SameDtype")
    else:
        check(kcache.dtype == torch.float8_e4m3fn, "Fp8CacheDtype")
    for t, name in ((q, "QOnDevice"), (kcache, "KcacheOnDevice"), (vcache, "VcacheOnDevice")):
        check(t.device.type == device_type, name)
    for t in (q, kcache, vcache):
        check(t.stride(-1) == 1, "LastDimContiguous")
    check(block_table.device.type == device_type, "BlockTableOnDevice")
    check(block_table.dtype == torch.int32, "BlockTableInt32")
    check(block_table.stride(-1) == 1, "BlockTableLastDim")
    check(q.dim() >= 4, "QShape")
    batch, tokens, q_heads, head_size = q.shape[:4]
    check(head_size % 8 == 0, "HeadSizeMultiple")
    check(head_size_v % 32 == 0, "HeadSizeVMultiple")
    table_width = block_table.size(1)
    num_pages, page_size, heads_k = kcache.size(0), kcache.size(1), kcache.size(2)
    check(batch > 0, "BatchPositive")
    check(heads_k > 0, "KcacheHeads", heads_k)
    check(q_heads % heads_k == 0, "HeadsDivide")
    group = q_heads // heads_k
    check(q.dim() == 4, "QShape")
    rows = regroup(q, batch, tokens, heads_k, group, head_size)
    check(rows.shape == (batch, tokens * group, heads_k, head_size), "QShape")
    check(kcache.shape == (num_pages, page_size, heads_k, head_size), "KcacheShape")
    check(vcache.shape == (num_pages, page_size, heads_k, head_size_v), "VcacheShape")
    check(block_table.shape == (batch, table_width), "BlockTableShape")
    check(seqlens_k.dtype == torch.int32, "SeqlensInt32")
    check(seqlens_k.device.type == device_type, "SeqlensOnDevice")
    check(seqlens_k.is_contiguous(), "SeqlensContiguous")
    check(seqlens_k.shape == (batch,), "SeqlensShape")
    check(tile_scheduler_metadata.dtype == torch.int32, "MetadataInt32")
    check(tile_scheduler_metadata.size(1) == config.metadata_row_size, "MetadataRowSizeDefault")
    check(tile_scheduler_metadata.device.type == device_type, "MetadataOnDevice")
    check(tile_scheduler_metadata.is_contiguous(), "MetadataContiguous")
    check(num_splits.dtype == torch.int32, "NumSplitsInt32")
    check(num_splits.device.type == device_type, "NumSplitsOnDevice")
    check(num_splits.is_contiguous(), "NumSplitsContiguous")
    check(head_size == config.head_size, "HeadSize576Default")
    check(q.dtype in (torch.bfloat16, torch.float16), "UnsupportedDtype")
    check(head_size_v == config.head_size_v, "HeadSizeV512", head_size_v)
    check(_same_start(vcache, kcache), "VcacheIsKcache")
    check(page_size == config.page_size, "PageSize", page_size)
    partitions = tile_scheduler_metadata.size(0)
    check(
        tile_scheduler_metadata.dim() == 2 and 1 <= partitions <= config.max_partitions,
        "MetadataRows",
        config.max_partitions,
        list(tile_scheduler_metadata.shape),
    )
    check(
        num_splits.dim() == 1 and num_splits.shape[0] == batch + 1,
        "NumSplitsShape",
        batch + 1,
        list(num_splits.shape),
    )
    for t, name in (
        (kcache, "kcache"),
        (vcache, "vcache"),
        (seqlens_k, "seqlens_k"),
        (block_table, "block_table"),
        (tile_scheduler_metadata, "tile_scheduler_metadata"),
        (num_splits, "num_splits"),
    ):
        check(t.device == q.device, "SameDevice", name, q.device, t.device)
    check(_aligned(rows), "Aligned", "q")
    check(_aligned(kcache), "Aligned", "kcache")
    check(math.isfinite(softmax_scale) and softmax_scale > 0, "SoftmaxScale", softmax_scale)
    if kv_scale is not None:
        check(
            kv_scale.dtype == torch.float32
            and kv_scale.numel() == 1
            and kv_scale.device == q.device,
            "KvScale",
            q.device,
            list(kv_scale.shape),
            kv_scale.device,
        )
    return batch, tokens, heads_k, group
