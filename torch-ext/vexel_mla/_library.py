"""What the loaded build tells the package about itself: its compiled configuration, read once
through its operators so that Python does not restate it."""

from dataclasses import dataclass


@dataclass(frozen=True)
class Configuration:
    """The one configuration the kernels are compiled for."""

    head_size: int  # query and key channels
    head_size_v: int  # value channels: the first ones of each key row
    rows_per_tile: int  # query rows of one decode block
    page_size: int  # cache tokens per page, one decode block's keys
    warps: int  # warps of one decode block
    max_partitions: int  # the most partitions the combine kernel merges
    metadata_row_size: int  # int32 fields of one scheduler metadata row
    max_batch_size: int  # sequences the scheduler holds, exclusive
    fixed_overhead_blocks: int  # the scheduler's cost of one piece beyond its blocks
    max_rows_per_head: int  # query rows per KV head whose tile count fits 32 bits
    record_bytes: int  # bytes of one token's FP8 record in a record cache
    record_group_size: int  # latent channels that share one float32 scale of a record
    record_scale_offset: int  # byte of a record where its scales start, after the codes
    record_rope_offset: int  # byte of a record where its bf16 rotary channels start


def load(raw_ops) -> Configuration:
    """The configuration of the build whose operator namespace is `raw_ops`."""
    return Configuration(
        **{
            name: int(value)
            for name, value in (line.split(" ") for line in raw_ops.configuration().splitlines())
        }
    )
