"""Shape-only (fake) implementations of the two operators, so that they trace under
torch.compile and FakeTensorMode without running a kernel."""

import os

import torch

# The scheduler's grid: one decode block per (row tile, KV head, partition) fills the device.
ROWS_PER_TILE = 64
TILE_SCHEDULER_METADATA_SIZE = 8
EMULATED_MULTIPROCESSORS = 132


def _multiprocessor_count(backend: str) -> int:
    if backend == "cuda":
        return torch.cuda.get_device_properties(torch.cuda.current_device()).multi_processor_count
    return int(os.environ.get("VEXEL_EMU_SM_COUNT") or EMULATED_MULTIPROCESSORS)


def register(namespace: str, backend: str) -> None:
    @torch.library.register_fake(f"{namespace}::get_mla_metadata")
    def _get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k):
        row_tiles = -(-num_heads_per_head_k // ROWS_PER_TILE)
        num_partitions = _multiprocessor_count(backend) // num_heads_k // row_tiles
        return [
            seqlens_k.new_empty((num_partitions, TILE_SCHEDULER_METADATA_SIZE)),
            seqlens_k.new_empty((seqlens_k.shape[0] + 1,)),
        ]

    @torch.library.register_fake(f"{namespace}::mha_fwd_kvcache_mla")
    def _mha_fwd_kvcache_mla(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale,
                             is_causal_, tile_scheduler_metadata, num_splits):
        batch, q_tokens, q_heads, _ = q.shape
        return [
            q.new_empty((batch, q_tokens, q_heads, head_size_v)),
            q.new_empty((batch, q_heads, q_tokens), dtype=torch.float32),
        ]
