"""What the loaded build tells the package about itself: its compiled configuration and the
texts of its argument errors, read once from the library so that Python restates neither."""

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


class DeviceProperties:
    """The current device's properties, as the library's operators read them."""

    def __init__(self, library: Path):
        self._query = ctypes.CDLL(str(library)).vexel_mla_device_properties
        self._query.restype = None
        self._query.argtypes = [ctypes.POINTER(ctypes.c_int)] * 3

    def __call__(self) -> tuple[tuple[int, int], int]:
        """((major, minor), multiprocessors)."""
        values = [ctypes.c_int() for _ in range(3)]
        self._query(*values)
        major, minor, multiprocessors = (v.value for v in values)
        return (major, minor), multiprocessors


def load(library: Path) -> tuple[Configuration, dict[str, str]]:
    """The configuration and the message table (name -> text with "{}" holes) of `library`."""
    config = Configuration(**{name: int(value) for name, value in
                              (line.split(" ") for line in _table(library, "vexel_mla_configuration"))})
    messages = dict(line.split("\t", 1) for line in _table(library, "vexel_mla_message_table"))
    return config, messages
