"""The public API in the stable `vexel_mla` namespace: opcheck, torch.compile, torch.export, and
what it does with a backward or a partial schedule."""

import math
import re
from pathlib import Path

import pytest
import torch
from test_decode import make_problem, with_fp8_cache

import vexel_mla
from vexel_mla.reference import attention

OPCHECK_CASES = [
    # dtype, causal, KV heads, query tokens, query heads
    (torch.bfloat16, False, 1, 1, 16),
    (torch.float16, True, 2, 3, 8),
    (torch.bfloat16, True, 1, 2, 64),
    (torch.float16, False, 2, 1, 4),
]


OPCHECK_WITHOUT_SCHEMA = (
    "test_autograd_registration",
    "test_faketensor",
    "test_aot_dispatch_dynamic",
)

# The 16-bit cache, and an FP8 one with its scale.
CACHES = pytest.mark.parametrize("fp8_scale", [None, 0.37], ids=["16-bit", "fp8"])


def problem(fp8_scale, **args):
    p = make_problem(**args)
    return p if fp8_scale is None else with_fp8_cache(p, fp8_scale)


@CACHES
@pytest.mark.parametrize("dtype,causal,heads_k,q_tokens,q_heads", OPCHECK_CASES)
def test_opcheck_passes_on_both_operators(
    sm_count, dtype, causal, heads_k, q_tokens, q_heads, fp8_scale
):
    sm_count(8)  # a few partitions, so that the long sequence is split
    p = problem(
        fp8_scale,
        q_tokens=q_tokens,
        q_heads=q_heads,
        heads_k=heads_k,
        seqlens=(100, 700),
        dtype=dtype,
    )
    rows = q_tokens * q_heads // heads_k
    torch.library.opcheck(
        torch.ops.vexel_mla.get_mla_metadata.default, (p["seqlens_k"], rows, heads_k)
    )
    metadata = vexel_mla.get_mla_metadata(p["seqlens_k"], rows, heads_k)
    args = (p["q"], p["kcache"], p["block_table"], p["seqlens_k"])
    kv_scale = p.get("kv_scale")
    # The schema test compares the inputs before and after with arithmetic that PyTorch's CPU
    # kernels do not have for float8_e4m3fn; the other tests run on every cache.
    checks = {} if kv_scale is None else dict(test_utils=OPCHECK_WITHOUT_SCHEMA)
    torch.library.opcheck(
        torch.ops.vexel_mla.mla_decode_with_kvcache.default,
        args + metadata + (kv_scale,),
        {"softmax_scale": 0.05, "causal": causal},
        **checks,
    )
    # Without a schedule the operator makes its own.
    torch.library.opcheck(
        torch.ops.vexel_mla.mla_decode_with_kvcache.default,
        args + (None, None, kv_scale),
        {"causal": causal},
        **checks,
    )
    vexel_mla.synchronize()


def decode_step(q, kv_cache, block_table, cache_seqlens, kv_scale=None):
    metadata, num_splits = vexel_mla.get_mla_metadata(
        cache_seqlens, q.shape[1] * q.shape[2] // kv_cache.shape[2], kv_cache.shape[2]
    )
    return vexel_mla.mla_decode_with_kvcache(
        q,
        kv_cache,
        block_table,
        cache_seqlens,
        metadata,
        num_splits,
        causal=True,
        kv_scale=kv_scale,
    )


def step_args(p):
    return (p["q"], p["kcache"], p["block_table"], p["seqlens_k"], p.get("kv_scale"))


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


@CACHES
def test_compiled_step_gives_the_eager_result_bit_for_bit(sm_count, fp8_scale):
    sm_count(6)
    args = step_args(problem(fp8_scale, q_tokens=2, q_heads=32, seqlens=(900, 65)))
    eager = decode_step(*args)
    compiled = torch.compile(decode_step, fullgraph=True)(*args)
    vexel_mla.synchronize()
    for e, c in zip(eager, compiled):
        assert torch.equal(e, c)


@CACHES
def test_exported_step_refers_to_the_stable_namespace_and_runs(sm_count, tmp_path, fp8_scale):
    class Step(torch.nn.Module):
        def forward(self, q, kv_cache, block_table, cache_seqlens, kv_scale):
            return decode_step(q, kv_cache, block_table, cache_seqlens, kv_scale)

    sm_count(6)
    args = step_args(problem(fp8_scale, q_tokens=2, q_heads=32, seqlens=(900, 65)))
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


def public_cases():
    p = make_problem()
    p8 = with_fp8_cache(p, 0.5)
    metadata, _ = vexel_mla.get_mla_metadata(p["seqlens_k"], 16, 1)
    return [
        (
            "metadata without num_splits",
            p,
            dict(tile_scheduler_metadata=metadata),
            "tile_scheduler_metadata and num_splits are passed together or not at all",
        ),
        (
            "FP8 cache without its scale",
            p8,
            {},
            "a float8_e4m3fn kv_cache needs kv_scale, the float32 scale of its values",
        ),
        (
            "scale with a 16-bit cache",
            p,
            dict(kv_scale=p8["kv_scale"]),
            "kv_scale goes with a float8_e4m3fn kv_cache, got a BFloat16 one",
        ),
        (
            "e5m2 cache",
            {**p8, "kcache": p8["kcache"].view(torch.float8_e5m2)},
            dict(kv_scale=p8["kv_scale"]),
            "only float8_e4m3fn caches are supported",
        ),
    ]


@pytest.mark.parametrize("index", range(4), ids=[c[0] for c in public_cases()])
def test_public_decode_errors(index):
    _, p, kwargs, message = public_cases()[index]
    with pytest.raises(RuntimeError) as error:
        vexel_mla.mla_decode_with_kvcache(
            p["q"], p["kcache"], p["block_table"], p["seqlens_k"], **kwargs
        )
    assert str(error.value).splitlines()[0] == message
    vexel_mla.synchronize()  # nothing was enqueued that could fail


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
        vexel_mla._api.define(vexel_mla.ops, vexel_mla.config)


def test_the_readme_snippets_run_as_written():
    """The README's Python blocks, in order and in one namespace, run and give outputs of the
    shapes it states: a renamed argument or helper breaks them here first."""
    text = (Path(__file__).parents[1] / "README.md").read_text()
    scope = {}
    for block in re.findall(r"```python\n(.*?)```", text, re.S):
        exec(compile(block, "README.md", "exec"), scope)
    vexel_mla.synchronize()
    assert scope["out"].shape == (2, 1, 128, 512) and scope["softmax_lse"].shape == (2, 128, 1)
