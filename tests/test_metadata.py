"""get_mla_metadata: the partition of a batch's decode work, computed on the device."""

import random

import pytest
import torch

import vexel_mla
from vexel_mla.testing import partition_pieces, payload_bound, split_counts

from conftest import int32

PAGE = vexel_mla.config.page_size
OVERHEAD = vexel_mla.config.fixed_overhead_blocks


def schedule(ops, seqlens, sms, sm_count, rows_per_head=64, heads_k=1):
    """The scheduler's rows (fields 0-4) and num_splits on a device of `sms` multiprocessors; with
    one KV head and 64 query rows (one row tile) the partition count is exactly `sms`."""
    sm_count(sms)
    metadata, num_splits = ops.get_mla_metadata(
        int32(seqlens, vexel_mla.device), rows_per_head, heads_k
    )
    vexel_mla.synchronize()
    return metadata[:, :5].tolist(), num_splits.tolist()


WORKED = [
    # seqlens, multiprocessors, query rows per KV head, rows (fields 0-4), num_splits
    (
        [100, 1000, 10],
        4,
        64,
        [[0, 0, 1, 128, 0], [1, 128, 1, 704, 1], [1, 704, 1, 1000, 2], [2, 0, 2, 10, 0]],
        [0, 1, 4, 5],
    ),
    ([64], 4, 64, [[0, 0, 0, 64, 0]] + [[1, 0, 0, 64, 0]] * 3, [0, 1]),
    ([0, 0, 0], 2, 64, [[0, 0, 1, 0, 0], [2, 0, 2, 0, 0]], [0, 1, 2, 3]),
    (
        [4096, 4096],
        3,
        64,
        [[0, 0, 0, 2944, 0], [0, 2944, 1, 1472, 1], [1, 1472, 1, 4096, 1]],
        [0, 2, 4],
    ),
    # One partition takes the whole batch.
    ([5, 300, 64], 1, 64, [[0, 0, 2, 64, 0]], [0, 1, 2, 3]),
    # 128 query rows (two row tiles) on 132 multiprocessors: 66 partitions. The batch costs
    # 2 + 5 + 16 + 5 = 28, so the payload is ceil(28 / 66) + 5 = 6: one block per partition.
    # Partitions 0-1 take sequence 0, 2-17 the 16 blocks of sequence 1, 18-65 are empty.
    (
        [100, 1000],
        132,
        128,
        [[0, 0, 0, 64, 0], [0, 64, 0, 100, 1]]
        + [[1, 64 * i, 1, 64 * (i + 1), i] for i in range(15)]
        + [[1, 960, 1, 1000, 15]]
        + [[2, 0, 1, 1000, 0]] * 48,
        [0, 2, 18],
    ),
    # The rest of a sequence exactly fills the payload (cost 14 = payload 14): no extra piece.
    ([576, 10], 2, 64, [[0, 0, 0, 576, 0], [1, 0, 1, 10, 0]], [0, 1, 2]),
]


@pytest.mark.parametrize("seqlens,sms,rows_per_head,rows,splits", WORKED)
def test_worked_examples(ops, sm_count, seqlens, sms, rows_per_head, rows, splits):
    assert schedule(ops, seqlens, sms, sm_count, rows_per_head) == (rows, splits)


def assert_a_balanced_cover(lens, metadata, num_splits):
    """The properties every schedule has: each sequence's blocks, in order, in pieces on
    consecutive partitions; no partition over the payload bound, and none stopping while the
    next piece, whole or a block of it, would still fit; num_splits the prefix sums of the
    pieces per sequence."""
    assert not metadata[:, 5:].any(), "the reserved fields are written as 0"
    partitions = partition_pieces(metadata, num_splits, lens)
    # The scheduler's payload: the batch's cost spread evenly, plus one overhead for the piece
    # of a cut sequence a partition may begin with.
    bound = payload_bound(lens, len(partitions))
    busy = [p for p in partitions if p]
    assert partitions[: len(busy)] == busy, "empty partitions only after all the work"
    for row in metadata[len(busy) :, :5].tolist():
        # An empty partition begins at the batch's end, where the last one handed over.
        assert row == [len(lens), 0, len(lens) - 1, lens[-1], 0]

    flat = [(p, x) for p, pieces in enumerate(busy) for x in pieces]
    assert [x.seq for _, x in flat] == sorted(x.seq for _, x in flat)
    of = {b: [(p, x) for p, x in flat if x.seq == b] for b in range(len(lens))}
    for b, n in enumerate(lens):
        placed = of[b]
        assert placed, f"sequence {b} is in no partition"
        assert [x.ordinal for _, x in placed] == list(range(len(placed))), f"sequence {b}"
        assert {x.count for _, x in placed} == {len(placed)}, f"sequence {b}"
        assert [p for p, _ in placed] == list(range(placed[0][0], placed[0][0] + len(placed)))
        pieces = [x for _, x in placed]
        assert pieces[0].start == 0 and pieces[-1].end == n, f"sequence {b}"
        for before, after in zip(pieces, pieces[1:]):
            assert after.start == before.end and after.start % PAGE == 0, f"sequence {b}"
        # No piece is empty but the one of an empty sequence.
        assert all(x.blocks >= 1 for x in pieces) or (len(pieces) == 1 and n == 0)

    for p, pieces in enumerate(busy):
        cost = sum(x.cost for x in pieces)
        assert cost <= bound, f"partition {p}"
        last = pieces[-1]
        if last.end < lens[last.seq]:
            assert cost == bound, f"partition {p} cuts a sequence before it is full"
        if p + 1 < len(busy):
            nxt = busy[p + 1][0]
            rest = -(-lens[nxt.seq] // PAGE) - nxt.first_block
            room = bound - cost
            assert room < rest + OVERHEAD and room <= OVERHEAD, f"partition {p} stops early"

    splits = num_splits.tolist()
    assert splits[0] == 0 and split_counts(splits) == [len(of[b]) for b in range(len(lens))]
    # A partition cuts one sequence at most.
    assert splits[-1] <= len(lens) + len(partitions) - 1


def random_batches(n):
    rng = random.Random(20261220)
    for _ in range(n):
        batch = rng.choice([1, 2, 3, 17, 255, 1000, 4095])
        lens = [rng.choice([0, rng.randint(1, 64), rng.randint(0, 3000)]) for _ in range(batch)]
        sms = rng.randint(1, 200)
        heads_k = rng.randint(1, 4)
        rows_per_head = rng.choice([1, 16, 64, 65, 128, 200])
        if sms // heads_k // -(-rows_per_head // vexel_mla.config.rows_per_tile) >= 1:
            yield lens, sms, heads_k, rows_per_head


SCHEDULES = [
    # seqlens, multiprocessors, KV heads, query rows per KV head
    ([100, 1000, 0, 4096, 65, 2500], 20, 1, 128),
    ([0], 1, 1, 1),
    ([2**20, 1, 1, 1], 160, 1, 64),
] + list(random_batches(40))


@pytest.mark.parametrize("case", SCHEDULES, ids=lambda c: f"b{len(c[0])}-sm{c[1]}")
def test_schedule_is_a_balanced_cover_of_every_block(ops, sm_count, device, case):
    lens, sms, heads_k, rows_per_head = case
    sm_count(sms)
    seqlens = int32(lens, device)
    metadata, num_splits = ops.get_mla_metadata(seqlens, rows_per_head, heads_k)
    vexel_mla.synchronize()
    # One decode block per (row tile, KV head, partition) fills the device once.
    partitions = min(sms // heads_k // -(-rows_per_head // 64), 160)
    assert metadata.shape == (partitions, vexel_mla.config.metadata_row_size)
    assert num_splits.shape == (len(lens) + 1,)
    assert_a_balanced_cover(lens, metadata.cpu(), num_splits.cpu())


@pytest.mark.parametrize(
    "sms,rows_per_head,heads_k,partitions",
    [
        (132, 64, 1, 132),
        (132, 65, 1, 66),
        (132, 128, 2, 33),
        (132, 1, 1, 132),
        (78, 64, 1, 78),
        (7, 129, 2, 1),
        # no more partitions than the combine kernel merges, whatever the device
        (161, 64, 1, 160),
        (400, 64, 2, 160),
    ],
)
def test_partition_count_follows_the_multiprocessors(
    ops, sm_count, device, sms, rows_per_head, heads_k, partitions
):
    sm_count(sms)
    metadata, num_splits = ops.get_mla_metadata(int32([10, 20], device), rows_per_head, heads_k)
    assert metadata.shape == (partitions, 8) and metadata.dtype == torch.int32
    assert num_splits.shape == (3,) and num_splits.dtype == torch.int32
    assert metadata.device == device and num_splits.device == device


def test_default_multiprocessor_count(ops, device, monkeypatch):
    if vexel_mla.backend != "emulator":
        pytest.skip("the emulated device's default")
    monkeypatch.delenv("VEXEL_EMU_SM_COUNT", raising=False)
    assert ops.get_mla_metadata(int32([1], device), 128, 1)[0].shape == (66, 8)


CONTIGUITY = (
    "Expected seqlens_k.is_contiguous() to be true, but got false.  (Could this error message "
    "be improved?  If so, please report an enhancement request to PyTorch.)"
)
DTYPE = (
    "Expected seqlens_k.dtype() == torch::kInt32 to be true, but got false.  (Could this error "
    "message be improved?  If so, please report an enhancement request to PyTorch.)"
)


def bad_argument_cases(device):
    ok = torch.ones(4, dtype=torch.int32, device=device)
    return [
        # name, seqlens_k, num_heads_per_head_k, num_heads_k, sm count, message
        (
            "non-contiguous int64 fails on contiguity first",
            torch.arange(8, device=device)[::2],
            64,
            1,
            132,
            CONTIGUITY,
        ),
        (
            "non-contiguous int32",
            torch.ones(8, dtype=torch.int32, device=device)[::2],
            64,
            1,
            132,
            CONTIGUITY,
        ),
        ("int64", torch.ones(4, dtype=torch.int64, device=device), 64, 1, 132, DTYPE),
        (
            "zero-dimensional",
            torch.tensor(3, dtype=torch.int32, device=device),
            64,
            1,
            132,
            "seqlens_k must have shape (batch_size), got []",
        ),
        (
            "two-dimensional: only its first row would be scheduled",
            torch.ones(2, 3, dtype=torch.int32, device=device),
            64,
            1,
            132,
            "seqlens_k must have shape (batch_size), got [2, 3]",
        ),
        ("no KV head", ok, 64, 0, 132, "num_heads_k must be at least 1, got 0"),
        ("negative KV heads", ok, 64, -2, 132, "num_heads_k must be at least 1, got -2"),
        (
            "no query row",
            ok,
            0,
            1,
            132,
            "num_heads_per_head_k must be between 1 and 2147483584, got 0",
        ),
        (
            "rows beyond 32 bits",
            ok,
            2**32 - 10,
            1,
            132,
            "num_heads_per_head_k must be between 1 and 2147483584, got 4294967286",
        ),
        (
            "empty batch",
            torch.ones(0, dtype=torch.int32, device=device),
            64,
            1,
            132,
            "seqlens_k must hold at least one sequence",
        ),
        (
            "batch of 4096",
            torch.ones(4096, dtype=torch.int32, device=device),
            64,
            1,
            132,
            "get_mla_metadata takes at most 4095 sequences, got 4096",
        ),
        (
            "no partition left",
            ok,
            64,
            2,
            1,
            "get_mla_metadata: 2 KV heads with 1 query row tiles each need more than the device's 1 multiprocessors",
        ),
        (
            "no partition left for one KV head",
            ok,
            129,
            1,
            2,
            "get_mla_metadata: 1 KV head with 3 query row tiles needs more than the device's 2 multiprocessors",
        ),
    ]


@pytest.mark.parametrize("mode", ["real", "fake"])
@pytest.mark.parametrize("index", range(len(bad_argument_cases(torch.device("cpu")))))
def test_argument_errors(ops, device, sm_count, index, mode):
    from torch._subclasses.fake_tensor import FakeTensorMode

    name, seqlens, rows, heads_k, sms, message = bad_argument_cases(device)[index]
    sm_count(sms)
    with pytest.raises(RuntimeError) as error:
        if mode == "real":
            ops.get_mla_metadata(seqlens, rows, heads_k)
        else:  # the shape-only implementation, as torch.compile traces it, fails the same way
            with FakeTensorMode() as fake_mode:
                ops.get_mla_metadata(fake_mode.from_tensor(seqlens), rows, heads_k)
    assert str(error.value).splitlines()[0] == message, name
    vexel_mla.synchronize()  # nothing was launched that could have failed
