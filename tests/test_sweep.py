"""Randomized differential sweep: seeded problems of every shape the operators take, against the
float64 reference, with the error held to what the plain 16-bit computation makes.

The default run checks a quick slice of small problems. VEXEL_SWEEP=full runs the whole sweep
(large batches and lengths; slow on the emulated device); VEXEL_SWEEP_SEED=n runs problem n
alone at full size. A failure prints its seed, the smallest sub-batch that still fails and a
command that reruns it."""

import os
import random

import pytest
import torch

import vexel_mla
from vexel_mla.reference import LSE_TOLERANCE, attention, compare_lse

CONFIG = vexel_mla.config
D, DV, PAGE, TILE = CONFIG.head_size, CONFIG.head_size_v, CONFIG.page_size, CONFIG.rows_per_tile
EDGE_LENGTHS = (0, 1, PAGE - 1, PAGE, PAGE + 1)
SM_COUNTS = (1, 2, 7, 32, 78, 132, 160)
QUICK_SEEDS = range(24)
FULL_SEEDS = range(300)
# Cache blocks the kernels visit (blocks x KV heads x query row tiles), quick and full.
QUICK_BUDGET, FULL_BUDGET = 64, 60000


def work(spec) -> int:
    rows = spec["q_tokens"] * spec["q_heads"] // spec["heads_k"]
    tiles = -(-rows // TILE)
    return sum(max(1, -(-n // PAGE)) for n in spec["seqlens"]) * spec["heads_k"] * tiles


def generate(seed: int, budget: int) -> dict:
    """A problem drawn from `seed`: redrawn from the same stream until its work fits `budget`."""
    rng = random.Random(seed)
    while True:
        q_heads = rng.choice([1, 2, 3, 5, 7, 8, 16, 17, 33, 64, 100, 128, rng.randint(1, 128)])
        heads_k = rng.choice([k for k in range(1, 9) if q_heads % k == 0])
        q_tokens = rng.choice([1, 1, 1, 2, 3, 7, 64, 65, 130, rng.randint(1, 130)])
        batch = rng.choice([1, 2, 3, 5, 17, 64, 300, rng.randint(1, 300)])
        shape = rng.choice(["uniform", "uneven", "edges"])
        max_len = rng.choice([70, 700, 5000, 20000])
        if shape == "uniform":
            seqlens = [rng.randint(0, max_len) for _ in range(batch)]
        elif shape == "uneven":
            # Mostly short sequences and a few long ones.
            seqlens = [
                rng.randint(0, 65) if rng.random() < 0.9 else rng.randint(max_len // 2, max_len)
                for _ in range(batch)
            ]
        else:
            seqlens = [rng.choice(EDGE_LENGTHS) for _ in range(batch)]
        spec = dict(
            seed=seed,
            seqlens=seqlens,
            q_tokens=q_tokens,
            q_heads=q_heads,
            heads_k=heads_k,
            causal=rng.random() < 0.5,
            dtype=rng.choice(["bfloat16", "float16"]),
            shuffle=rng.random() < 0.8,
            spare_columns=rng.choice([0, 1, 5]),
            column_offset=rng.choice([0, 3]),
            sm_count=rng.choice(SM_COUNTS),
        )
        if work(spec) <= budget:
            return spec


def build(spec):
    """The tensors of `spec`: pages in shuffled order and a block table cut from a wider one,
    so that its rows are strided."""
    g = torch.Generator().manual_seed(spec["seed"])
    dtype = getattr(torch, spec["dtype"])
    seqlens = spec["seqlens"]
    blocks = [-(-n // PAGE) for n in seqlens]
    num_pages = sum(blocks) + 1
    order = torch.randperm(num_pages, generator=g) if spec["shuffle"] else torch.arange(num_pages)
    width = max(blocks) + spec["spare_columns"]
    wide = torch.full((len(seqlens), width + spec["column_offset"] + 2), -1, dtype=torch.int32)
    table = wide[:, spec["column_offset"] : spec["column_offset"] + width]
    used = 0
    for i, n in enumerate(blocks):
        table[i, :n] = order[used : used + n].to(torch.int32)
        used += n
    q = torch.randn(len(seqlens), spec["q_tokens"], spec["q_heads"], D, generator=g).to(dtype)
    kcache = torch.randn(num_pages, PAGE, spec["heads_k"], D, generator=g).to(dtype)
    dev = vexel_mla.device
    return (
        q.to(dev),
        kcache.to(dev),
        table.to(dev),
        torch.tensor(seqlens, dtype=torch.int32, device=dev),
    )


def sm_count_for(spec) -> int:
    # At least one partition per (KV head, row tile), at most what the combine kernel merges.
    per_partition = spec["heads_k"] * -(
        -(spec["q_tokens"] * spec["q_heads"] // spec["heads_k"]) // TILE
    )
    return min(max(spec["sm_count"], per_partition), CONFIG.max_partitions * per_partition)


def failure(spec) -> str | None:
    """Runs `spec` on the operator; returns what is wrong with the result, or None."""
    previous = os.environ.get("VEXEL_EMU_SM_COUNT")
    os.environ["VEXEL_EMU_SM_COUNT"] = str(sm_count_for(spec))
    try:
        q, kcache, table, seqlens = build(spec)
        ops = vexel_mla.ops
        metadata, num_splits = ops.get_mla_metadata(
            seqlens, spec["q_tokens"] * spec["q_heads"] // spec["heads_k"], spec["heads_k"]
        )
        scale = D**-0.5
        out, lse = ops.mha_fwd_kvcache_mla(
            q,
            kcache,
            kcache[..., :DV],
            DV,
            seqlens,
            table,
            scale,
            spec["causal"],
            metadata,
            num_splits,
        )
        vexel_mla.synchronize()
    finally:
        if previous is None:
            os.environ.pop("VEXEL_EMU_SM_COUNT")
        else:
            os.environ["VEXEL_EMU_SM_COUNT"] = previous
    causal = spec["causal"] and spec["q_tokens"] > 1
    ref_out, ref_lse = attention(q, kcache, table, seqlens, scale, causal)
    plain_out, _ = attention(q, kcache, table, seqlens, scale, causal, dtype=q.dtype)
    out, lse = out.cpu().double(), lse.cpu().double()
    if out.shape != ref_out.shape or lse.shape != ref_lse.shape:
        return f"shapes {tuple(out.shape)}, {tuple(lse.shape)}"
    # No worse than the plain 16-bit computation, give or take one unit of the output's scale.
    plain_err = (plain_out.double() - ref_out).abs().max().item() if ref_out.numel() else 0.0
    floor = torch.finfo(q.dtype).eps * (ref_out.abs().max().item() if ref_out.numel() else 0.0)
    err = (out - ref_out).abs().max().item() if ref_out.numel() else 0.0
    if not err <= 2 * plain_err + floor:
        return f"output error {err:.3g} > 2 x plain {plain_err:.3g} + {floor:.3g}"
    lse_err, rows_agree = compare_lse(lse, ref_lse)
    if not rows_agree:
        return "log-sum-exp of rows without keys is not +inf, or of rows with keys not finite"
    if not lse_err <= LSE_TOLERANCE:
        return f"log-sum-exp relative error {lse_err:.3g}"
    return None


def shrink(spec) -> dict:
    """The smallest sub-batch found that still fails: whole halves first, then single sequences."""
    while len(spec["seqlens"]) > 1:
        n = len(spec["seqlens"])
        candidates = [spec["seqlens"][: n // 2], spec["seqlens"][n // 2 :]]
        candidates += [[x] for x in spec["seqlens"]] if n <= 8 else []
        for seqlens in candidates:
            smaller = {**spec, "seqlens": seqlens}
            if failure(smaller) is not None:
                spec = smaller
                break
        else:
            return spec
    return spec


def check(spec) -> None:
    problem = failure(spec)
    if problem is None:
        return
    smallest = shrink(spec)
    pytest.fail(
        f"seed {spec['seed']}: {problem}\n"
        f"  problem: {spec}\n"
        f"  smallest failing problem: {smallest} ({failure(smallest)})\n"
        f"  rerun: PYTHONPATH=torch-ext:tests python -c "
        f'"import test_sweep; test_sweep.check({smallest!r})"',
        pytrace=False,
    )


def sweep_seeds():
    if os.environ.get("VEXEL_SWEEP_SEED"):
        return [int(os.environ["VEXEL_SWEEP_SEED"])], FULL_BUDGET
    if os.environ.get("VEXEL_SWEEP") == "full":
        return list(FULL_SEEDS), FULL_BUDGET
    return list(QUICK_SEEDS), QUICK_BUDGET


SEEDS, BUDGET = sweep_seeds()


@pytest.mark.parametrize("seed", SEEDS)
def test_matches_the_float64_reference(seed):
    check(generate(seed, BUDGET))


def test_generator_reaches_the_edges():
    # The full sweep draws every kind of problem the operators take.
    specs = [generate(seed, FULL_BUDGET) for seed in range(300)]
    lengths = {n for s in specs for n in s["seqlens"]}
    assert set(EDGE_LENGTHS) <= lengths and max(lengths) > 10000
    assert max(len(s["seqlens"]) for s in specs) > 200
    assert {s["dtype"] for s in specs} == {"bfloat16", "float16"}
    assert {s["causal"] for s in specs} == {True, False}
    assert any(s["q_heads"] % 2 for s in specs) and max(s["q_heads"] for s in specs) == 128
    assert {s["heads_k"] for s in specs} >= {1, 2, 8}
    assert max(s["q_tokens"] for s in specs) > 64
    assert len({s["sm_count"] for s in specs}) == len(SM_COUNTS)
