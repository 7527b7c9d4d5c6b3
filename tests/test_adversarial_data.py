"""Decode results on data that uniform random caches never show: pages that still hold NaN and
infinities past each sequence's end, log-sum-exp values beyond float32's exp range through
the combine, and schedules whose partitions hold several pieces, long pieces and a partial
second query tile ahead of another piece."""

import math

import pytest
import torch
from test_decode import PAGE, D, assert_matches_the_float64_reference, make_problem

from vexel_mla.reference import attention
from vexel_mla.testing import partition_pieces

GARBAGE = torch.tensor([math.nan, math.inf, -math.inf])


def with_garbage_past_the_ends(p):
    """Every cache row that no sequence covers holds NaN, +inf or -inf, as pages that an engine
    hands out again still hold what was there."""
    kcache = p["kcache"].cpu().clone()
    covered = torch.zeros(kcache.shape[:2], dtype=torch.bool)
    table = p["block_table"].cpu()
    for b, n in enumerate(p["seqlens_k"].cpu().tolist()):
        for i in range(-(-n // PAGE)):
            covered[table[b, i], : min(PAGE, n - i * PAGE)] = True
    garbage = GARBAGE.repeat(-(-D // len(GARBAGE)))[:D].to(kcache.dtype)
    kcache[~covered] = garbage
    return {**p, "kcache": kcache.to(p["kcache"].device)}


def pieces(ops, p):
    """The pieces of every partition, as the scheduler splits the batch for this problem."""
    q, heads_k = p["q"], p["kcache"].shape[2]
    metadata, num_splits = ops.get_mla_metadata(
        p["seqlens_k"], q.shape[1] * q.shape[2] // heads_k, heads_k
    )
    return partition_pieces(metadata.cpu(), num_splits.cpu(), p["seqlens_k"].cpu())


GARBAGE_CASES = [
    # name, problem arguments, causal, multiprocessors
    ("unsplit, last pages with one valid row", dict(seqlens=(65, 1, 129)), False, 132),
    ("split, last pages with one valid row", dict(seqlens=(193, 700, 65)), False, 3),
    ("fp16, split", dict(seqlens=(449, 1), dtype=torch.float16), False, 4),
    ("causal, two tokens, split", dict(seqlens=(65, 321), q_tokens=2, q_heads=32), True, 4),
]


@pytest.mark.parametrize("name,args,causal,sms", GARBAGE_CASES, ids=[c[0] for c in GARBAGE_CASES])
def test_garbage_past_the_sequence_ends_never_reaches_the_result(
    ops, sm_count, name, args, causal, sms
):
    sm_count(sms)
    assert_matches_the_float64_reference(
        ops, with_garbage_past_the_ends(make_problem(**args)), causal
    )


EXTREME_LENGTH = 1000


def extreme_lse_problem(dtype):
    """Sequence 0: every query is five times its key 600, so each row's log-sum-exp is near 120.
    Sequence 1: every key is close to the all-ones vector and every query is -5 times it, so each
    row's log-sum-exp is near -113. exp() of either overflows or flushes in float32."""
    p = make_problem(seqlens=(EXTREME_LENGTH, EXTREME_LENGTH), dtype=dtype, seed=3)
    q, kcache, table = p["q"].clone(), p["kcache"].clone(), p["block_table"].cpu()
    key = kcache[table[0, 600 // PAGE], 600 % PAGE, 0]
    q[0] = 5 * key.float()
    ones = torch.ones(D)
    g = torch.Generator().manual_seed(4)
    for page in table[1, : -(-EXTREME_LENGTH // PAGE)].tolist():
        kcache[page] = (ones + 0.1 * torch.randn(PAGE, 1, D, generator=g)).to(dtype)
    q[1] = (-5 * ones).to(dtype)
    return with_garbage_past_the_ends({**p, "q": q, "kcache": kcache})


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16], ids=["bf16", "fp16"])
@pytest.mark.parametrize("sms", [132, 4], ids=["unsplit", "split"])
def test_log_sum_exp_beyond_the_float32_exp_range(ops, sm_count, dtype, sms):
    sm_count(sms)
    p = extreme_lse_problem(dtype)
    _, lse = attention(
        p["q"], p["kcache"], p["block_table"], p["seqlens_k"], 1 / math.sqrt(D), False
    )
    assert lse[0].min() > 89 and lse[1].max() < -104, (
        "the problem does not reach the ranges it is about"
    )
    if sms < 132:
        assert any(parts and parts[0].count > 1 for parts in pieces(ops, p)), "not split"
    assert_matches_the_float64_reference(ops, p, causal=False)


PIECE_CASES = [
    # name, problem arguments, causal, multiprocessors, what the schedule must show
    (
        "several pieces per partition, pieces of three or more blocks",
        dict(seqlens=(200, 40, 700, 130, 260, 3)),
        False,
        2,
        "long",
    ),
    (
        "70-row tile, then another piece",
        dict(seqlens=(150, 300, 90, 1), q_heads=70),
        False,
        2,
        "rows",
    ),
    (
        "66-row causal tile, then another piece",
        dict(seqlens=(200, 130, 64), q_tokens=2, q_heads=33),
        True,
        3,
        "rows",
    ),
    (
        "64-row tile over a split long sequence and short ones",
        dict(seqlens=(1000, 65, 2), q_heads=64),
        False,
        3,
        "long",
    ),
]


# The hand-over between pieces is where another schedule matters most: each case also runs
# under a schedule seed.
@pytest.mark.parametrize("seed", [None, 1], ids=["default schedule", "schedule seed 1"])
@pytest.mark.parametrize("name,args,causal,sms,shows", PIECE_CASES, ids=[c[0] for c in PIECE_CASES])
def test_partitions_of_several_and_long_pieces(
    ops, sm_count, monkeypatch, name, args, causal, sms, shows, seed
):
    sm_count(sms)
    if seed is not None:
        monkeypatch.setenv("VEXEL_EMU_SCHEDULE_SEED", str(seed))
    p = with_garbage_past_the_ends(make_problem(**args))
    partitions = pieces(ops, p)
    assert any(len(parts) >= 2 for parts in partitions), "no partition holds two pieces"
    if shows == "long":
        assert any(x.blocks >= 3 for parts in partitions for x in parts), "no piece of three blocks"
    else:
        rows = p["q"].shape[1] * p["q"].shape[2]
        assert 64 <= rows <= 70
    assert_matches_the_float64_reference(ops, p, causal)
