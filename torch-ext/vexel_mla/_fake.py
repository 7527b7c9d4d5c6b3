"""Shape-only (fake) implementations of the two registered operators, so that they trace under
torch.compile and FakeTensorMode without running a kernel. They run the operators' argument
checks and build their outputs by the same views, so shapes and strides match the real ones."""

import torch

from . import _checks, _library


class Device:
    """What the checks need to know of the device the loaded build runs on."""

    def __init__(self, device_type: str, properties: _library.DeviceProperties):
        self.type = device_type
        self.properties = properties

    def multiprocessors(self) -> int:
        return self.properties()[1]

    def capability(self) -> tuple[int, int]:
        return self.properties()[0]


def get_mla_metadata(device: Device, seqlens_k, num_heads_per_head_k, num_heads_k):
    partitions = _checks.get_mla_metadata(
        seqlens_k, num_heads_per_head_k, num_heads_k, device.type, device.multiprocessors()
    )
    return (
        seqlens_k.new_empty((partitions, _checks.config.metadata_row_size)),
        seqlens_k.new_empty((seqlens_k.shape[0] + 1,)),
    )


def mha_fwd_kvcache_mla(
    device: Device,
    q,
    kcache,
    vcache,
    head_size_v,
    seqlens_k,
    block_table,
    softmax_scale,
    is_causal,
    tile_scheduler_metadata,
    num_splits,
    kv_scale=None,
):
    """The decode operator's outputs, for its arguments in schema order."""
    batch, tokens, heads_k, group = _checks.mha_fwd_kvcache_mla(
        q,
        kcache,
        vcache,
        head_size_v,
        seqlens_k,
        block_table,
        softmax_scale,
        tile_scheduler_metadata,
        num_splits,
        device.type,
        device.capability(),
        kv_scale,
    )
    out = q.new_empty((batch, tokens * group, heads_k, head_size_v))
    lse = q.new_empty((batch, heads_k, tokens * group), dtype=torch.float32)
    return _checks.unfold(out, lse, batch, tokens, heads_k, group)


def fp8_values(kcache, head_size_v):
    """The values of an FP8 cache, as the library takes them: its first head_size_v channels."""
    if kcache.dim() != 4:
        return kcache
    return kcache.narrow(-1, 0, max(0, min(head_size_v, kcache.shape[-1])))


def mha_fwd_kvcache_mla_fp8(
    device: Device,
    q,
    kcache,
    head_size_v,
    seqlens_k,
    block_table,
    softmax_scale,
    is_causal,
    tile_scheduler_metadata,
    num_splits,
    kv_scale,
):
    """The FP8 decode operator's outputs, for its arguments in schema order."""
    return mha_fwd_kvcache_mla(
        device,
        q,
        kcache,
        fp8_values(kcache, head_size_v),
        head_size_v,
        seqlens_k,
        block_table,
        softmax_scale,
        is_causal,
        tile_scheduler_metadata,
        num_splits,
        kv_scale,
    )


def register(namespace: str, device: Device) -> None:
    @torch.library.register_fake(f"{namespace}::get_mla_metadata")
    def _get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k):
        return list(get_mla_metadata(device, seqlens_k, num_heads_per_head_k, num_heads_k))

    @torch.library.register_fake(f"{namespace}::mha_fwd_kvcache_mla")
    def _mha_fwd_kvcache_mla(*args):
        return list(mha_fwd_kvcache_mla(device, *args))

    @torch.library.register_fake(f"{namespace}::mha_fwd_kvcache_mla_fp8")
    def _mha_fwd_kvcache_mla_fp8(*args):
        return list(mha_fwd_kvcache_mla_fp8(device, *args))
