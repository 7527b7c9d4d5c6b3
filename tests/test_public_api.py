"""The public API in the stable `vexel_mla` namespace: opcheck, torch.compile, torch.export, and
what it does with a backward or a partial schedule."""

import math
import re
from pathlib import Path

import pytest
import torch
from test_decode import make_problem

import vexel_mla
from vexel_mla.reference import attention

OPCHECK_CASES = [
    # dtype, causal, KV heads, query tokens, query heads
    (torch.bfloat16, False, 1, 1, 16),
    (torch.float16, True, 2, 3, 8),
    (torch.bfloat16, True, 1, 2, 64),
    (torch.float16, False, 2, 1, 4),
]


@pytest.mark.parametrize("dtype,causal,heads_k,q_tokens,q_heads", OPCHECK_CASES)
def test_opcheck_passes_on_both_operators(sm_count, dtype, causal, heads_k, q_tokens, q_heads):
    sm_count(8)  # a few partitions, so that the long sequence is split
    p = make_problem(
        q_tokens=q_tokens, q_heads=q_heads, heads_k=heads_k, seqlens=(100, 700), dtype=dtype
    )
    rows = q_tokens * q_heads // heads_k
    torch.library.opcheck(
        torch.ops.vexel_mla.get_mla_metadata.default, (p["seqlens_k"], rows, heads_k)
    )
    metadata = vexel_mla.get_mla_metadata(p["seqlens_k"], rows, heads_k)
    args = (p["q"], p["kcache"], p["block_table"], p["seqlens_k"])
    torch.library.opcheck(
        torch.ops.vexel_mla.mla_decode_with_kvcache.default,
        args + metadata,
        {"softmax_scale": 0.05, "causal": causal},
    )
    # Without a schedule the operator makes its own.
    torch.library.opcheck(
        torch.ops.vexel_mla.mla_decode_with_kvcache.default, args, {"causal": causal}
    )
    vexel_mla.synchronize()


def decode_step(q, kv_cache, block_table, cache_seqlens):
    metadata, num_splits = vexel_mla.get_mla_metadata(
        cache_seqlens, q.shape[1] * q.shape[2] // kv_cache.shape[2], kv_cache.shape[2]
    )
    return vexel_mla.mla_decode_with_kvcache(
        q, kv_cache, block_table, cache_seqlens, metadata, num_splits, causal=True
    )


def test_public_api_matches_the_float64_reference(sm_count):
    sm_count(6)
    p = make_problem(q_tokens=2, q_heads=32, seqlens=(900, 65))
    out, lse = decode_step(p["q"], p["kcache"], p["block_table"], p["seqlens_k"])
    vexel_mla.synchronize()
    args = (p["q"], p["kcache"], p["block_table"], p["seqlens_k"], vexel_mla.config.head_size**-0.5)
    ref_out, ref_lse = attention(*args, True)
    plain_out, _ = attention(*args, True, dtype=torch.bfloat16)
    assert (out.cpu().double() - ref_out).abs().max() <= 2 * (
        plain_out.double() - ref_out
    ).abs().max()
    assert (lse.cpu().double() - ref_lse).abs().max() < 1e-4


def test_compiled_step_gives_the_eager_result_bit_for_bit(sm_count):
    sm_count(6)
    p = make_problem(q_tokens=2, q_heads=32, seqlens=(900, 65))
    args = (p["q"], p["kcache"], p["block_table"], p["seqlens_k"])
    eager = decode_step(*args)
    compiled = torch.compile(decode_step, fullgraph=True)(*args)
    vexel_mla.synchronize()
    for e, c in zip(eager, compiled):
        assert torch.equal(e, c)


def test_exported_step_refers_to_the_stable_namespace_and_runs(sm_count, tmp_path):
    class Step(torch.nn.Module):
        def forward(self, q, kv_cache, block_table, cache_seqlens):
            return decode_step(q, kv_cache, block_table, cache_seqlens)

    sm_count(6)
    p = make_problem(q_tokens=2, q_heads=32, seqlens=(900, 65))
    args = (p["q"], p["kcache"], p["block_table"], p["seqlens_k"])
    path = tmp_path / "step.pt2"
    torch.export.save(torch.export.export(Step(), args), path)
    loaded = torch.export.load(path)
    targets = {str(n.target) for n in loaded.graph.nodes if n.op == "call_function"} - {
        "<built-in function getitem>"
    }
    assert targets == {
        "vexel_mla.get_mla_metadata.default",
        "vexel_mla.mla_decode_with_kvcache.default",
    }
    for e, r in zip(decode_step(*args), loaded.module()(*args)):
        assert torch.equal(e, r)
    vexel_mla.synchronize()


@pytest.mark.parametrize("requires_grad", ["q", "kv_cache"])
def test_backward_raises_that_the_operator_is_not_differentiable(requires_grad):
    p = make_problem()
    q, kv_cache = (
        p["q"].requires_grad_(requires_grad == "q"),
        p["kcache"].requires_grad_(requires_grad == "kv_cache"),
    )
    out, lse = vexel_mla.mla_decode_with_kvcache(q, kv_cache, p["block_table"], p["seqlens_k"])
    with pytest.raises(
        RuntimeError, match="^vexel_mla.mla_decode_with_kvcache is not differentiable"
    ):
        (out.float().sum() + lse.sum()).backward()
    vexel_mla.synchronize()


def test_schedule_is_passed_whole_or_not_at_all():
    p = make_problem()
    metadata, _ = vexel_mla.get_mla_metadata(p["seqlens_k"], 16, 1)
    with pytest.raises(
        RuntimeError,
        match="^tile_scheduler_metadata and num_splits are passed together or not at all",
    ):
        vexel_mla.mla_decode_with_kvcache(
            p["q"], p["kcache"], p["block_table"], p["seqlens_k"], metadata
        )


def test_default_softmax_scale_and_empty_query():
    p = make_problem(q_tokens=0)
    out, lse = vexel_mla.mla_decode_with_kvcache(
        p["q"], p["kcache"], p["block_table"], p["seqlens_k"]
    )
    assert out.shape == (2, 0, 16, 512) and lse.shape == (2, 16, 0)
    p = make_problem()
    args = (p["q"], p["kcache"], p["block_table"], p["seqlens_k"])
    default = vexel_mla.mla_decode_with_kvcache(*args)
    explicit = vexel_mla.mla_decode_with_kvcache(*args, softmax_scale=1 / math.sqrt(576))
    vexel_mla.synchronize()
    assert all(torch.equal(d, e) for d, e in zip(default, explicit))


def test_a_second_copy_defers_to_the_registered_operators():
    with pytest.warns(
        UserWarning, match="already registered by .*_api.py; .*_api.py defers to them"
    ):
        vexel_mla._api.define(vexel_mla.ops, vexel_mla._device)


def test_the_readme_snippets_run_as_written():
    """The README's Python blocks, in order and in one namespace, run and give outputs of the
    shapes it states: a renamed argument or helper breaks them here first."""
    text = (Path(__file__).parents[1] / "README.md").read_text()
    scope = {}
    for block in re.findall(r"```python\n(.*?)```", text, re.S):
        exec(compile(block, "README.md", "exec"), scope)
    vexel_mla.synchronize()
    assert scope["out"].shape == (2, 1, 128, 512) and scope["softmax_lse"].shape == (2, 128, 1)
