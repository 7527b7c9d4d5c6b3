"""What the loaded build tells the package about itself: its compiled configuration, read once
from the library so that Python does not restate it."""

import ctypes
from dataclasses import dataclass
from pathlib import Path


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


def _table(library: Path, symbol: str) -> list[str]:
    function = getattr(ctypes.CDLL(str(library)), symbol)
    function.restype = ctypes.c_char_p
    return function().decode().splitlines()


def load(library: Path) -> Configuration:
    """The configuration `library` is compiled for."""
    return Configuration(
        **{
            name: int(value)
            for name, value in (
                line.split(" ") for line in _table(library, "vexel_mla_configuration")
            )
        }
    )
