"""get_mla_metadata: the partition of a batch's decode work, computed on the device."""

import random

import pytest
import torch

import vexel_mla

from conftest import int32

BLOCK = vexel_mla.config.page_size
OVERHEAD = vexel_mla.config.fixed_overhead_blocks
EMPTY = None  # marks an empty partition row in the expectations below


def schedule(ops, seqlens, num_partitions, sm_count):
    """Runs the operator with a device of `num_partitions` multiprocessors (one KV head,
    one row tile), so the partition count is exactly that."""
    sm_count(num_partitions)
    metadata, num_splits = ops.get_mla_metadata(int32(seqlens, vexel_mla.device), 64, 1)
    vexel_mla.synchronize()
    return metadata[:, :5].tolist(), num_splits.tolist()


WORKED = [
    # seqlens, partitions, rows (fields 0-4), num_splits
    (
        [100, 1000, 10],
        4,
        [[0, 0, 1, 128, 0], [1, 128, 1, 704, 1], [1, 704, 1, 1000, 2], [2, 0, 2, 10, 0]],
        [0, 1, 4, 5],
    ),
    ([64], 4, [[0, 0, 0, 64, 0]] + [[1, 0, 0, 64, 0]] * 3, [0, 1]),
    ([0, 0, 0], 2, [[0, 0, 1, 0, 0], [2, 0, 2, 0, 0]], [0, 1, 2, 3]),
    (
        [4096, 4096],
        3,
        [[0, 0, 0, 2944, 0], [0, 2944, 1, 1472, 1], [1, 1472, 1, 4096, 1]],
        [0, 2, 4],
    ),
    # One partition takes the whole batch.
    ([5, 300, 64], 1, [[0, 0, 2, 64, 0]], [0, 1, 2, 3]),
    # Two sequences cut over 66 partitions: one block each, then empty rows.
    (
        [100, 1000],
        66,
        [[0, 0, 0, 64, 0], [0, 64, 0, 100, 1]]
        + [[1, 64 * i, 1, 64 * (i + 1), i] for i in range(15)]
        + [[1, 960, 1, 1000, 15]]
        + [[2, 0, 1, 1000, 0]] * 48,
        [0, 2, 18],
    ),
    # The rest of a sequence exactly fills the payload (cost 14 = payload 14): no extra piece.
    ([576, 10], 2, [[0, 0, 0, 576, 0], [1, 0, 1, 10, 0]], [0, 1, 2]),
]


@pytest.mark.parametrize("seqlens,partitions,rows,splits", WORKED)
def test_worked_examples(ops, sm_count, seqlens, partitions, rows, splits):
    assert schedule(ops, seqlens, partitions, sm_count) == (rows, splits)


def model_walk(seqlens, num_partitions):
    """An independent model: a list of pieces (sequence, first block, end block, ordinal)
    per partition, grown greedily against the payload."""
    blocks = [(n + BLOCK - 1) // BLOCK for n in seqlens]
    total = sum(b + OVERHEAD for b in blocks)
    payload = -(-total // num_partitions) + OVERHEAD
    partitions, seq, start, ordinal = [], 0, 0, 0
    for _ in range(num_partitions):
        left, pieces = payload, []
        while seq < len(seqlens):
            rest = blocks[seq] - start
            if rest + OVERHEAD <= left:
                pieces.append((seq, start, blocks[seq], ordinal))
                left -= rest + OVERHEAD
                seq, start, ordinal = seq + 1, 0, 0
                continue
            if left > OVERHEAD:
                pieces.append((seq, start, start + left - OVERHEAD, ordinal))
                start, ordinal = start + left - OVERHEAD, ordinal + 1
            break
        partitions.append(pieces)
    return partitions, payload


def model_rows(seqlens, partitions):
    rows = []
    for pieces in partitions:
        if not pieces:
            rows.append(None)
            continue
        first, last = pieces[0], pieces[-1]
        end = seqlens[last[0]] if last[2] * BLOCK >= seqlens[last[0]] else last[2] * BLOCK
        rows.append([first[0], first[1] * BLOCK, last[0], end, first[3]])
    # An empty partition repeats where the walk stands, as described for the kernel.
    b = len(seqlens)
    return [r if r is not None else [b, 0, b - 1, seqlens[-1], 0] for r in rows]


def random_batches(n):
    rng = random.Random(20261220)
    for _ in range(n):
        batch = rng.choice([1, 2, 3, 17, 255, 1000, 4095])
        lens = [rng.choice([0, rng.randint(1, 64), rng.randint(0, 3000)]) for _ in range(batch)]
        sms = rng.randint(1, 200)
        heads_k = rng.randint(1, 4)
        rows_per_head = rng.choice([1, 16, 64, 65, 128, 200])
        if sms // heads_k // -(-rows_per_head // 64) >= 1:
            yield lens, sms, heads_k, rows_per_head


@pytest.mark.parametrize("case", list(random_batches(40)), ids=lambda c: f"b{len(c[0])}-sm{c[1]}")
def test_schedule_matches_the_model_and_covers_every_block(ops, sm_count, case):
    lens, sms, heads_k, rows_per_head = case
    sm_count(sms)
    metadata, num_splits = ops.get_mla_metadata(
        int32(lens, vexel_mla.device), rows_per_head, heads_k
    )
    vexel_mla.synchronize()
    num_partitions = min(sms // heads_k // -(-rows_per_head // 64), 160)
    assert metadata.shape == (num_partitions, 8) and num_splits.shape == (len(lens) + 1,)

    partitions, payload = model_walk(lens, num_partitions)
    assert metadata[:, :5].tolist() == model_rows(lens, partitions)
    assert not metadata[:, 5:].any(), "the reserved fields are written as 0"

    # Every block of every sequence lies in exactly one piece, pieces in order.
    covered = [0] * len(lens)
    pieces_of = [0] * len(lens)
    for pieces in partitions:
        assert sum(end - start + OVERHEAD for _, start, end, _ in pieces) <= payload
        for seq, start, end, ordinal in pieces:
            assert start == covered[seq] and ordinal == pieces_of[seq]
            covered[seq], pieces_of[seq] = end, pieces_of[seq] + 1
    assert covered == [(n + BLOCK - 1) // BLOCK for n in lens]

    splits = num_splits.tolist()
    assert splits[0] == 0
    assert [b - a for a, b in zip(splits, splits[1:])] == pieces_of
    assert min(pieces_of) >= 1
    assert splits[-1] <= len(lens) + num_partitions - 1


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
            "zero-dimensional: PyTorch's own size error",
            torch.tensor(3, dtype=torch.int32, device=device),
            64,
            1,
            132,
            "Dimension specified as 0 but tensor has no dimensions",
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
    ]


@pytest.mark.parametrize("mode", ["real", "fake"])
@pytest.mark.parametrize("index", range(11))
def test_argument_errors(ops, device, sm_count, index, mode):
    from torch._subclasses.fake_tensor import FakeTensorMode

    name, seqlens, rows, heads_k, sms, message = bad_argument_cases(device)[index]
    sm_count(sms)
    with pytest.raises(IndexError if "size error" in name else RuntimeError) as error:
        if mode == "real":
            ops.get_mla_metadata(seqlens, rows, heads_k)
        else:  # the shape-only implementation, as torch.compile traces it, fails the same way
            with FakeTensorMode() as fake_mode:
                ops.get_mla_metadata(fake_mode.from_tensor(seqlens), rows, heads_k)
    assert str(error.value).splitlines()[0] == message, name
    vexel_mla.synchronize()  # nothing was launched that could have failed
