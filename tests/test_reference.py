"""The float64 decode reference against an independent per-row computation, the sparse
reference against the dense one, and the check that turns a decode step's results into a
verdict."""

import math

import pytest
import torch

import vexel_mla
from vexel_mla import reference
from vexel_mla.testing import paged_problem

D, DV, PAGE = vexel_mla.config.head_size, vexel_mla.config.head_size_v, vexel_mla.config.page_size


def naive(q, kcache, table, seqlens, scale, causal):
    """Row by row: query head h reads cache head h // group; key j of sequence b sits in page
    table[b, j // PAGE] at row j % PAGE."""
    batch, q_tokens, q_heads, _ = q.shape
    group = q_heads // kcache.shape[2]
    out = torch.zeros(batch, q_tokens, q_heads, DV, dtype=torch.float64)
    lse = torch.full((batch, q_heads, q_tokens), math.inf, dtype=torch.float64)
    for b, n in enumerate(seqlens):
        keys = [kcache[table[b, j // PAGE], j % PAGE].double() for j in range(n)]
        for t in range(q_tokens):
            visible = n - q_tokens + t + 1 if causal else n
            for h in range(q_heads):
                if visible <= 0:
                    continue
                k = torch.stack([keys[j][h // group] for j in range(visible)])
                s = k @ q[b, t, h].double() * scale
                lse[b, h, t] = torch.logsumexp(s, 0)
                out[b, t, h] = torch.softmax(s, 0) @ k[:, :DV]
    return out, lse


def problem(seqlens, q_tokens, q_heads, heads_k, seed=0):
    p = paged_problem(q_tokens, q_heads, heads_k, seqlens, seed=seed, device="cpu")
    return p["q"], p["kcache"], p["block_table"], p["seqlens_k"]


CASES = [
    # seqlens, query tokens, query heads, cache heads, causal
    ((3, 70, 0), 1, 4, 1, False),
    ((70, 1), 2, 6, 2, True),  # a token that sees no key when causal
    ((130,), 3, 4, 2, True),
]


@pytest.mark.parametrize("seqlens,q_tokens,q_heads,heads_k,causal", CASES)
@pytest.mark.parametrize("key_chunk", [reference.KEY_CHUNK, 16])
def test_reference_matches_a_row_by_row_computation(
    monkeypatch, seqlens, q_tokens, q_heads, heads_k, causal, key_chunk
):
    monkeypatch.setattr(reference, "KEY_CHUNK", key_chunk)
    q, kcache, table, lens = problem(seqlens, q_tokens, q_heads, heads_k)
    scale = D**-0.5
    out, lse = reference.attention(q, kcache, table, lens, scale, causal)
    want_out, want_lse = naive(q, kcache, table, seqlens, scale, causal)
    torch.testing.assert_close(out, want_out, rtol=1e-12, atol=1e-12)
    torch.testing.assert_close(lse, want_lse, rtol=1e-12, atol=1e-12)


def test_reference_reports_progress_per_sequence():
    q, kcache, table, lens = problem((5, 64, 65), 1, 2, 1)
    calls = []
    reference.attention(
        q, kcache, table, lens, 0.1, False, progress=lambda done, total: calls.append((done, total))
    )
    assert calls == [(1, 3), (2, 3), (3, 3)]


def sequence_slots(table_row, n):
    """The slots of a sequence's first n keys, in order."""
    j = torch.arange(n)
    return table_row[j // PAGE].long() * PAGE + j % PAGE


def token_lists(table, lens, q_tokens, causal, arrangement, topk, g):
    """Each query token's list of the slots it sees (up to its own position when causal), in
    order with the -1 padding after them or among them, or permuted among the -1 padding."""
    indices = torch.full((len(lens), q_tokens, topk), -1, dtype=torch.int32)
    for b, n in enumerate(lens.tolist()):
        for t in range(q_tokens):
            slots = sequence_slots(table[b], max(n - q_tokens + t + 1 if causal else n, 0))
            at = torch.arange(len(slots))
            if arrangement != "in order":
                at = torch.randperm(topk, generator=g)[: len(slots)].sort().values
            if arrangement == "permuted":
                slots = slots[torch.randperm(len(slots), generator=g)]
            indices[b, t, at] = slots.int()
    return indices


SPARSE_CASES = [
    # seqlens, query tokens, query heads, causal, how the lists hold the slots
    ((70, 3), 1, 4, False, "in order"),
    ((130, 64, 1), 2, 8, True, "padded inside"),  # a token that sees no key
    ((100,), 3, 2, True, "permuted"),
]


@pytest.mark.parametrize("seqlens,q_tokens,q_heads,causal,arrangement", SPARSE_CASES)
@pytest.mark.parametrize("cache", ["16-bit", "records"])
@pytest.mark.parametrize("key_chunk", [reference.KEY_CHUNK, 1])
def test_sparse_reference_over_each_sequences_slots_is_the_dense_one(
    monkeypatch, seqlens, q_tokens, q_heads, causal, arrangement, cache, key_chunk
):
    monkeypatch.setattr(reference, "KEY_CHUNK", key_chunk)
    q, kcache, table, lens = problem(seqlens, q_tokens, q_heads, 1)
    g = torch.Generator().manual_seed(len(seqlens))
    indices = token_lists(table, lens, q_tokens, causal, arrangement, max(seqlens) + 9, g)
    dense = kcache
    if cache == "records":  # the dense reference reads the records' values in float64
        kcache = vexel_mla.pack_fp8_records(kcache)
        dense = vexel_mla.unpack_fp8_records(kcache, torch.float64)
    scale = D**-0.5
    out, lse = reference.sparse_attention(q, kcache, indices, scale)
    want_out, want_lse = reference.attention(q, dense, table, lens, scale, causal)
    assert out.shape == want_out.shape and lse.shape == want_lse.shape
    torch.testing.assert_close(out, want_out, rtol=1e-12, atol=1e-12)
    torch.testing.assert_close(lse, want_lse, rtol=1e-12, atol=1e-12)


def test_sparse_reference_gives_a_list_without_slots_zeros_and_inf():
    q, kcache, _, _ = problem((70,), 2, 4, 1)
    indices = torch.tensor([[[-1, -1, -1], [-1, 3, -1]]], dtype=torch.int32)
    out, lse = reference.sparse_attention(q, kcache, indices, D**-0.5)
    assert torch.equal(out[0, 0], torch.zeros(4, DV, dtype=torch.float64))
    assert torch.equal(lse[0, :, 0], torch.full((4,), math.inf, dtype=torch.float64))
    # The other token's one key: its values, and the log-sum-exp of one score.
    key = kcache[0, 3, 0].double()
    torch.testing.assert_close(out[0, 1], key[:DV].expand(4, DV), rtol=0, atol=0)
    torch.testing.assert_close(lse[0, :, 1], q[0, 1].double() @ key * D**-0.5)


@pytest.mark.parametrize("past_the_cache", [False, True], ids=["-2", "the slot count"])
def test_sparse_reference_refuses_an_entry_that_names_no_slot(past_the_cache):
    q, kcache, _, _ = problem((70,), 1, 4, 1)
    slots = kcache.shape[0] * PAGE
    indices = torch.tensor([[[0, slots if past_the_cache else -2]]], dtype=torch.int32)
    with pytest.raises(ValueError, match=f"indices must name slots below {slots}, or be -1"):
        reference.sparse_attention(q, kcache, indices, D**-0.5)


def test_sparse_reference_counts_a_slot_listed_twice_twice():
    q, kcache, table, lens = problem((70,), 1, 4, 1)
    slots = sequence_slots(table[0], 70)
    listed = torch.cat([slots, slots[[5]]])
    out, lse = reference.sparse_attention(q, kcache, listed.int().view(1, 1, -1), D**-0.5)
    # The dense reference over a sequence whose key 5 is there twice.
    twice = torch.zeros(2, PAGE, 1, D, dtype=kcache.dtype)
    twice.view(-1, D)[: len(listed)] = kcache[:, :, 0].flatten(0, 1)[listed]
    table = torch.tensor([[0, 1]], dtype=torch.int32)
    want_out, want_lse = reference.attention(
        q, twice, table, torch.tensor([len(listed)], dtype=torch.int32), D**-0.5, False
    )
    torch.testing.assert_close(out, want_out, rtol=1e-12, atol=1e-12)
    torch.testing.assert_close(lse, want_lse, rtol=1e-12, atol=1e-12)


def test_sparse_reference_in_16_bits_rounds_the_records_values():
    q, kcache, table, lens = problem((100,), 1, 4, 1)
    records = vexel_mla.pack_fp8_records(kcache)
    rounded = vexel_mla.unpack_fp8_records(records, torch.float64).bfloat16()
    indices = sequence_slots(table[0], 100).int().view(1, 1, -1)
    args = (indices, D**-0.5, torch.bfloat16)
    out, lse = reference.sparse_attention(q, records, *args)
    want_out, want_lse = reference.sparse_attention(q, rounded, *args)
    assert out.dtype == torch.bfloat16
    assert torch.equal(out, want_out) and torch.equal(lse, want_lse)


@pytest.fixture(scope="module")
def results():
    """A step's float64 and plain bfloat16 results; the short sequence 0 rounds much worse in
    bfloat16 than the long sequence 1, whose outputs average many values."""
    q, kcache, table, lens = problem((2, 1000, 0), 1, 4, 1)
    ref_out, ref_lse = reference.attention(q, kcache, table, lens, D**-0.5, False)
    plain_out, _ = reference.attention(q, kcache, table, lens, D**-0.5, False, torch.bfloat16)
    return ref_out, ref_lse, plain_out


def test_check_passes_the_float64_results_rounded_to_bfloat16(results):
    ref_out, ref_lse, plain_out = results
    result = reference.check(ref_out.bfloat16(), ref_lse.float(), ref_out, ref_lse, plain_out)
    assert result.passed and result.failing == []


def fault(name, out, lse):
    out, lse = out.clone(), lse.clone()
    if name == "one value of the long sequence":
        out[1, 0, 2, 7] += 0.005
    elif name == "not a number":
        out[0, 0, 0, 0] = math.nan
    elif name == "log-sum-exp off":
        lse[1, 3, 0] += 1e-3
    elif name == "a row with keys reported as empty":
        lse[1, 0, 0] = math.inf
    elif name == "the empty sequence given a finite log-sum-exp":
        lse[2, 0, 0] = 0.0
    return out, lse


FAULTS = [
    "one value of the long sequence",
    "not a number",
    "log-sum-exp off",
    "a row with keys reported as empty",
    "the empty sequence given a finite log-sum-exp",
]


@pytest.mark.parametrize("name", FAULTS)
def test_check_fails_a_perturbed_result(results, name):
    ref_out, ref_lse, plain_out = results
    out, lse = fault(name, ref_out.bfloat16(), ref_lse.float())
    assert not reference.check(out, lse, ref_out, ref_lse, plain_out).passed


def test_a_fault_in_one_sequence_is_not_hidden_by_rounding_elsewhere(results):
    ref_out, ref_lse, plain_out = results
    error = (plain_out.double() - ref_out).abs().reshape(3, -1).amax(1)
    assert (
        error[0] > 0.005 > 2 * error[1]
    )  # the fixture shows the case: the fault is below sequence 0's error
    out, lse = fault("one value of the long sequence", ref_out.bfloat16(), ref_lse.float())
    assert reference.check(out, lse, ref_out, ref_lse, plain_out).failing == [1]


@pytest.fixture(scope="module")
def large_scores():
    """A decode step on the device whose queries are 100 times larger than usual: the scores
    reach the hundreds, and the float32 log-sum-exp carries absolute errors of a few 1e-4."""
    p = paged_problem(1, 128, 1, (100, 1000))
    p["q"] = (100 * p["q"].float()).to(p["q"].dtype)
    metadata = vexel_mla.ops.get_mla_metadata(p["seqlens_k"], 128, 1)
    out, lse = vexel_mla.ops.mha_fwd_kvcache_mla(
        p["q"],
        p["kcache"],
        p["kcache"][..., :DV],
        DV,
        p["seqlens_k"],
        p["block_table"],
        D**-0.5,
        False,
        *metadata,
    )
    vexel_mla.synchronize()
    args = (p["q"], p["kcache"], p["block_table"], p["seqlens_k"], D**-0.5, False)
    ref_out, ref_lse = reference.attention(*args)
    plain_out, _ = reference.attention(*args, dtype=torch.bfloat16)
    return out.cpu(), lse.cpu(), ref_out, ref_lse, plain_out


def test_check_holds_a_large_log_sum_exp_to_its_magnitude(large_scores):
    out, lse, ref_out, ref_lse, plain_out = large_scores
    error = (lse.double() - ref_lse).abs()
    # The case: an absolute limit of the tolerance fails a correct result.
    assert error.max() > reference.LSE_TOLERANCE and ref_lse.abs().min() > 100
    assert reference.check(out, lse, ref_out, ref_lse, plain_out).passed


def test_check_fails_a_wrong_large_log_sum_exp(large_scores):
    out, lse, ref_out, ref_lse, plain_out = large_scores
    lse = lse.clone()
    lse[1, 7, 0] *= 1.001
    assert not reference.check(out, lse, ref_out, ref_lse, plain_out).passed
