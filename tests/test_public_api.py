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
        {"softmax_scale": 0.05, "causal": causal},
        **checks,
    )
    out = torch.empty(*p["q"].shape[:3], 512, dtype=dtype, device=p["q"].device)
    lse = torch.empty(p["q"].shape[0], q_heads, q_tokens, device=p["q"].device)
    for buffers in ((out, lse), (out, None)):
        torch.library.opcheck(
            torch.ops.vexel_mla.mla_decode_with_kvcache_out.default,
            args + metadata + (kv_scale,) + buffers,
            {"softmax_scale": 0.05, "causal": causal},
            **checks,
        )
    vexel_mla.synchronize()


@pytest.mark.parametrize(
    "cache_dtype,dtype,slot_dtype,apart",
    [
        (torch.bfloat16, torch.bfloat16, torch.int64, False),
        (torch.float16, torch.float16, torch.int32, False),
        (torch.float8_e4m3fn, torch.bfloat16, torch.int64, False),
        (torch.uint8, torch.float16, torch.int32, False),  # FP8 records
        # The latent and rotary parts apart.
        (torch.bfloat16, torch.bfloat16, torch.int32, True),
        (torch.float8_e4m3fn, torch.float16, torch.int64, True),
        (torch.uint8, torch.bfloat16, torch.int64, True),
    ],
)
def test_opcheck_passes_on_the_cache_write(cache_dtype, dtype, slot_dtype, apart):
    device = vexel_mla.device
    row = vexel_mla.config.record_bytes if cache_dtype == torch.uint8 else 576
    cache = torch.zeros(3, 64, 2, row, dtype=cache_dtype, device=device)
    latent = torch.randn(4, 2, 576).to(dtype).to(device)
    rope = None
    if apart:
        latent, rope = latent[..., :512].clone(), latent[..., 512:].clone()
    slots = torch.tensor([5, -1, 130, 64], dtype=slot_dtype, device=device)
    fp8 = cache_dtype == torch.float8_e4m3fn
    scale = torch.tensor([0.5], device=device) if fp8 else None
    torch.library.opcheck(
        torch.ops.vexel_mla.write_kv_cache.default,
        (cache, latent, slots, scale, rope),
        test_utils=OPCHECK_WITHOUT_SCHEMA if fp8 else DEFAULT_OPCHECK_TESTS,
    )
    vexel_mla.synchronize()


DEFAULT_OPCHECK_TESTS = (
    "test_schema",
    "test_autograd_registration",
    "test_faketensor",
    "test_aot_dispatch_dynamic",
)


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
        softmax_scale=SCALE,
        causal=True,
        kv_scale=kv_scale,
    )


SCALE = vexel_mla.config.head_size**-0.5


def step_args(p):
    return (p["q"], p["kcache"], p["block_table"], p["seqlens_k"], p.get("kv_scale"))


def test_public_api_matches_the_float64_reference(sm_count):
    sm_count(6)
    p = make_problem(q_tokens=2, q_heads=32, seqlens=(900, 65))
    out, lse = decode_step(p["q"], p["kcache"], p["block_table"], p["seqlens_k"])
    vexel_mla.synchronize()
    args = (p["q"], p["kcache"], p["block_table"], p["seqlens_k"], SCALE)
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
    out, lse = vexel_mla.mla_decode_with_kvcache(
        q, kv_cache, p["block_table"], p["seqlens_k"], softmax_scale=SCALE
    )
    with pytest.raises(
        RuntimeError, match="^vexel_mla.mla_decode_with_kvcache is not differentiable"
    ):
        (out.float().sum() + lse.sum()).backward()
    vexel_mla.synchronize()


def public_cases():
    p = make_problem()
    p8 = with_fp8_cache(p, 0.5)
    metadata, num_splits = vexel_mla.get_mla_metadata(p["seqlens_k"], 16, 1)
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
        # The texts name the public arguments, kv_cache and cache_seqlens.
        (
            "pages of 32 tokens",
            {**p, "kcache": p["kcache"].reshape(-1, 32, 1, 576)},
            dict(tile_scheduler_metadata=metadata, num_splits=num_splits),
            "kv_cache pages must hold 64 tokens, got 32",
        ),
        # ... and say what was expected and what was given, where the hub-style operators keep
        # their callers' texts.
        (
            "int64 lengths",
            {**p, "seqlens_k": p["seqlens_k"].long()},
            dict(tile_scheduler_metadata=metadata, num_splits=num_splits),
            "cache_seqlens must have dtype int32, got Long",
        ),
        (
            "int64 lengths to be scheduled",
            {**p, "seqlens_k": p["seqlens_k"].long()},
            {},
            "cache_seqlens must have dtype int32, got Long",
        ),
        (
            "float32 query beside a bf16 cache",
            {**p, "q": p["q"].float()},
            {},
            "q must be bfloat16 or float16, got Float",
        ),
        (
            "bf16 query beside an fp16 cache",
            {**p, "kcache": p["kcache"].half()},
            {},
            "kv_cache must have q's dtype (BFloat16), or be float8_e4m3fn with kv_scale, got Half",
        ),
        (
            "query's last dimension strided",
            {**p, "q": torch.cat([p["q"], p["q"]], -1)[..., ::2]},
            {},
            "q must have a contiguous last dimension",
        ),
        (
            "cache of 64 channels",
            {**p, "kcache": p["kcache"][..., 512:]},
            {},
            "kv_cache must have shape (pages, 64, KV heads, 576), got [%d, 64, 1, 64]"
            % p["kcache"].shape[0],
        ),
        (
            "16 query heads on 3 cache heads",
            {**p, "kcache": p["kcache"].expand(-1, -1, 3, -1)},
            {},
            "q's 16 heads must be a multiple of kv_cache's 3 heads",
        ),
        (
            "FP8 cache of 32-token pages",
            {**p8, "kcache": p8["kcache"].reshape(-1, 32, 1, 576)},
            dict(tile_scheduler_metadata=metadata, num_splits=num_splits, kv_scale=p8["kv_scale"]),
            "kv_cache pages must hold 64 tokens, got 32",
        ),
    ]


@pytest.mark.parametrize("index", range(len(public_cases())), ids=[c[0] for c in public_cases()])
def test_public_decode_errors(index):
    _, p, kwargs, message = public_cases()[index]
    with pytest.raises(RuntimeError) as error:
        vexel_mla.mla_decode_with_kvcache(
            p["q"], p["kcache"], p["block_table"], p["seqlens_k"], softmax_scale=SCALE, **kwargs
        )
    assert str(error.value).splitlines()[0] == message
    vexel_mla.synchronize()  # nothing was enqueued that could fail


def test_softmax_scale_is_required_and_an_empty_query_gives_empty_outputs():
    p = make_problem(q_tokens=0)
    args = (p["q"], p["kcache"], p["block_table"], p["seqlens_k"])
    with pytest.raises(
        TypeError, match="missing 1 required keyword-only argument: 'softmax_scale'"
    ):
        vexel_mla.mla_decode_with_kvcache(*args)
    out, lse = vexel_mla.mla_decode_with_kvcache(*args, softmax_scale=SCALE)
    assert out.shape == (2, 0, 16, 512) and lse.shape == (2, 16, 0)


OUT_CASES = [
    # query tokens, query heads, KV heads, buffers given, return_lse; the first two write the
    # kernel's layouts straight into the buffers, the others through a copy
    (1, 16, 1, "out and lse", True),
    (2, 16, 1, "out", True),
    (2, 16, 1, "out and lse", False),
    (2, 8, 2, "out and lse", True),
    (1, 16, 1, "lse", True),
    (3, 4, 1, "none", False),
    # Slices of wider buffers, as an engine's next projection's input: straight in for one token,
    # through a copy for two.
    (1, 16, 1, "out and lse slices", True),
    (2, 8, 2, "out and lse slices", True),
]


def buffer_like(want, slices):
    """A NaN-filled buffer of `want`'s shape (a row the call leaves unwritten shows), or a slice of
    a wider one, its last dimension contiguous."""
    if not slices:
        return torch.full(want.shape, math.nan, dtype=want.dtype, device=want.device)
    wide = torch.full((*want.shape[:-1], want.shape[-1] + 8), math.nan, dtype=want.dtype)
    return wide.to(want.device)[..., 8:]


@pytest.mark.parametrize("q_tokens,q_heads,heads_k,given,return_lse", OUT_CASES)
def test_outputs_into_callers_buffers_match_the_allocating_call(
    sm_count, q_tokens, q_heads, heads_k, given, return_lse
):
    sm_count(6)
    p = make_problem(q_tokens=q_tokens, q_heads=q_heads, heads_k=heads_k, seqlens=(700, 65))
    args = (p["q"], p["kcache"], p["block_table"], p["seqlens_k"])
    expected = vexel_mla.mla_decode_with_kvcache(*args, softmax_scale=SCALE, causal=True)
    out = buffer_like(expected[0], "slices" in given)
    lse = buffer_like(expected[1], "slices" in given)
    buffers = dict(out=out if "out" in given else None, softmax_lse=lse if "lse" in given else None)
    result = vexel_mla.mla_decode_with_kvcache(
        *args, softmax_scale=SCALE, causal=True, return_lse=return_lse, **buffers
    )
    vexel_mla.synchronize()
    results = result if return_lse else (result,)
    assert len(results) == (2 if return_lse else 1)
    for got, want, buffer in zip(results, expected, buffers.values()):
        assert torch.equal(got, want)
        assert buffer is None or got is buffer
    if "lse" in given:
        assert torch.equal(lse, expected[1])


@pytest.mark.parametrize("records", [False, True], ids=["paged", "sparse records"])
def test_a_cache_of_three_dimensions_is_one_cache_head(sm_count, records):
    # (pages, 64, channels), as engines hold the latent cache.
    sm_count(4)
    p = make_problem(q_tokens=2, q_heads=16, seqlens=(300, 90))
    cache = vexel_mla.pack_fp8_records(p["kcache"]) if records else p["kcache"]
    if records:
        indices = torch.randint(0, cache.shape[0] * 64, (2, 2, 100), dtype=torch.int32)
        indices = indices.to(p["q"].device)
        run = lambda c: vexel_mla.mla_decode_sparse(p["q"], c, indices, softmax_scale=SCALE)  # noqa: E731
    else:
        args = (p["block_table"], p["seqlens_k"])
        run = lambda c: vexel_mla.mla_decode_with_kvcache(p["q"], c, *args, softmax_scale=SCALE)  # noqa: E731
    for a, b in zip(run(cache), run(cache[:, :, 0])):
        assert torch.equal(a, b)


def output_buffer_cases():
    p = make_problem(q_tokens=2)
    out = torch.empty(2, 2, 16, 512, dtype=torch.bfloat16, device=p["q"].device)
    lse = torch.empty(2, 16, 2, device=p["q"].device)
    here = p["q"].device
    text = (
        "{} must be a tensor of shape {}, dtype {}, on {}, with a contiguous last dimension; got "
        "shape {}, dtype {}, on {}, {}"
    )
    wants = ("out", "[2, 2, 16, 512]", "BFloat16", here)
    wants_lse = ("softmax_lse", "[2, 16, 2]", "Float", here)
    return p, [
        (
            "out of other shape",
            dict(out=out[:, :1]),
            text.format(*wants, "[2, 1, 16, 512]", "BFloat16", here, "last dimension contiguous"),
        ),
        (
            "out of other dtype",
            dict(out=out.half()),
            text.format(*wants, "[2, 2, 16, 512]", "Half", here, "last dimension contiguous"),
        ),
        (
            "out's last dimension strided",
            dict(out=torch.empty(2, 2, 16, 1024, dtype=out.dtype, device=here)[..., ::2]),
            text.format(*wants, "[2, 2, 16, 512]", "BFloat16", here, "last dimension strided"),
        ),
        (
            "lse of other dtype",
            dict(out=out, softmax_lse=lse.double()),
            text.format(*wants_lse, "[2, 16, 2]", "Double", here, "last dimension contiguous"),
        ),
        (
            "lse's last dimension strided",
            dict(out=out, softmax_lse=lse.transpose(1, 2).contiguous().transpose(1, 2)),
            text.format(*wants_lse, "[2, 16, 2]", "Float", here, "last dimension strided"),
        ),
        (
            "lse of other shape",
            dict(softmax_lse=lse[:, :8]),
            text.format(*wants_lse, "[2, 8, 2]", "Float", here, "last dimension contiguous"),
        ),
        (
            "out one element into its buffer",
            dict(
                out=torch.empty(out.numel() + 1, dtype=out.dtype, device=here)[1:].view(out.shape)
            ),
            "out must start at a 16-byte boundary with strides that are multiples of 8 elements",
        ),
        (
            "out over the cache's first pages",
            dict(out=p["kcache"].view(-1)[: out.numel()].view(out.shape)),
            "out shares memory with kv_cache: a buffer the call writes may overlap no input and no "
            "other buffer",
        ),
        (
            "lse inside out",
            dict(
                out=out, softmax_lse=out.view(torch.float32).view(-1)[: lse.numel()].view(lse.shape)
            ),
            "softmax_lse shares memory with out: a buffer the call writes may overlap no input and "
            "no other buffer",
        ),
        *[
            (
                f"workspace {name}",
                dict(out=out, workspace=workspace),
                "workspace must be a contiguous uint8 or float32 tensor on q's device "
                f"({here}) that starts at a 16-byte boundary and holds at least {need} bytes "
                f"(decode_workspace_size); got {got}",
            )
            # What the call's own partition needs.
            for need in [
                vexel_mla.decode_workspace_size(
                    p["q"],
                    p["kcache"],
                    vexel_mla.get_mla_metadata(p["seqlens_k"], 2 * 16, 1)[0],
                )
            ]
            for name, workspace, got in [
                (
                    "a byte short",
                    torch.empty(need - 1, dtype=torch.uint8, device=here),
                    f"Byte of {need - 1} bytes on {here}, contiguous",
                ),
                (
                    "of float64",
                    torch.empty(need // 8 + 1, dtype=torch.float64, device=here),
                    f"Double of {need // 8 * 8 + 8} bytes on {here}, contiguous",
                ),
                (
                    "a byte past a boundary",
                    torch.empty(need + 16, dtype=torch.uint8, device=here)[1 : need + 1],
                    f"Byte of {need} bytes on {here}, contiguous",
                ),
                (
                    "strided",
                    torch.empty(need // 2, 2, dtype=torch.float32, device=here)[:, 0],
                    f"Float of {need // 2 * 4} bytes on {here}, not contiguous",
                ),
            ]
        ],
        (
            "out on the meta device",
            dict(out=out.to("meta")),
            f"out must be on q's device ({here}), got meta",
        ),
        (
            "lse on the meta device",
            dict(out=out, softmax_lse=lse.to("meta")),
            f"softmax_lse must be on q's device ({here}), got meta",
        ),
    ]


OUTPUT_BUFFER_CASES = [c[0] for c in output_buffer_cases()[1]]


@pytest.mark.parametrize("index", range(len(OUTPUT_BUFFER_CASES)), ids=OUTPUT_BUFFER_CASES)
def test_output_buffer_errors(index):
    p, cases = output_buffer_cases()
    _, buffers, message = cases[index]
    before = {k: v.clone() for k, v in buffers.items()}
    with pytest.raises(RuntimeError) as error:
        vexel_mla.mla_decode_with_kvcache(
            p["q"], p["kcache"], p["block_table"], p["seqlens_k"], softmax_scale=SCALE, **buffers
        )
    assert str(error.value).splitlines()[0] == message
    vexel_mla.synchronize()
    assert all(
        torch.equal(v, before[k])
        for k, v in buffers.items()
        if v.device.type != "meta" and not v.isnan().any()
    )


def test_the_readme_snippets_run_as_written():
    """The README's Python blocks, in order and in one namespace, run and give outputs of the
    shapes it states: a renamed argument or helper breaks them here first."""
    text = (Path(__file__).parents[1] / "README.md").read_text()
    scope = {}
    for block in re.findall(r"```python\n(.*?)```", text, re.S):
        exec(compile(block, "README.md", "exec"), scope)
    vexel_mla.synchronize()
    assert scope["out"].shape == (2, 1, 128, 512) and scope["softmax_lse"].shape == (2, 128, 1)


class EngineStep(torch.nn.Module):
    """One layer's step as an engine runs it: the new token's row into the cache, the schedule,
    the decode into the engine's own buffer."""

    def forward(self, q, kv_cache, block_table, cache_seqlens, new_latent, slot_mapping, out):
        vexel_mla.write_kv_cache(kv_cache, new_latent, slot_mapping)
        metadata = vexel_mla.get_mla_metadata(cache_seqlens, q.shape[1] * q.shape[2], 1)
        return vexel_mla.mla_decode_with_kvcache(
            q,
            kv_cache,
            block_table,
            cache_seqlens,
            *metadata,
            softmax_scale=SCALE,
            out=out,
            return_lse=False,
        )


@pytest.mark.parametrize("mode", ["compile", "export"])
def test_compiled_and_exported_engine_step_match_eager_bit_for_bit(sm_count, tmp_path, mode):
    sm_count(6)
    p = make_problem(seqlens=(900, 65))
    g = torch.Generator().manual_seed(1)
    latent = torch.randn(2, 1, 576, generator=g).to(torch.bfloat16).to(p["q"].device)
    # The new tokens are the last of each sequence.
    table = p["block_table"].cpu().long()
    slots = torch.stack(
        [table[b, (n - 1) // 64] * 64 + (n - 1) % 64 for b, n in enumerate((900, 65))]
    )

    def args():  # a fresh cache and buffer per run
        return (
            p["q"],
            p["kcache"].clone(),
            p["block_table"],
            p["seqlens_k"],
            latent,
            slots.to(p["q"].device),
            torch.empty(2, 1, 16, 512, dtype=torch.bfloat16, device=p["q"].device),
        )

    eager_args = args()
    eager = EngineStep()(*eager_args)
    run_args = args()
    if mode == "compile":
        result = torch.compile(EngineStep(), fullgraph=True)(*run_args)
    else:
        path = tmp_path / "step.pt2"
        torch.export.save(torch.export.export(EngineStep(), args()), path)
        result = torch.export.load(path).module()(*run_args)
    vexel_mla.synchronize()
    assert torch.equal(result, eager)
    assert torch.equal(run_args[1], eager_args[1])  # the cache written alike
    assert torch.equal(run_args[6], eager)  # into the engine's buffer


@pytest.mark.parametrize("function", ["mla_decode_with_kvcache", "mla_decode_sparse"])
def test_return_lse_selects_the_typed_result(function):
    import typing

    overloads = typing.get_overloads(getattr(vexel_mla, function))
    returns = {str(f.__annotations__["return_lse"]): f.__annotations__["return"] for f in overloads}
    assert returns == {
        "typing.Literal[True]": tuple[torch.Tensor, torch.Tensor],
        "typing.Literal[False]": torch.Tensor,
    }


@pytest.mark.parametrize("dtype", [torch.uint8, torch.float32])
@pytest.mark.parametrize("sparse", [False, True], ids=["paged", "sparse"])
def test_a_callers_workspace_gives_the_allocating_calls_results(sm_count, dtype, sparse):
    sm_count(3)  # fewer partitions than sequences: splits, whose accumulators are used
    p = make_problem(q_tokens=2, q_heads=16, seqlens=(700, 300))
    q, cache = p["q"], p["kcache"]
    if sparse:
        indices = torch.randint(0, cache.shape[0] * 64, (2, 2, 600), dtype=torch.int32)
        indices = indices.to(q.device)
        run = lambda **k: vexel_mla.mla_decode_sparse(q, cache, indices, softmax_scale=SCALE, **k)  # noqa: E731
    else:
        args = (q, cache, p["block_table"], p["seqlens_k"])
        run = lambda **k: vexel_mla.mla_decode_with_kvcache(*args, softmax_scale=SCALE, **k)  # noqa: E731
    size = vexel_mla.decode_workspace_size(q, cache, sparse=sparse)
    workspace = torch.full((size // dtype.itemsize,), 7, dtype=dtype, device=q.device)
    expected = run()
    for a, b in zip(run(workspace=workspace), expected):
        assert torch.equal(a, b)
    assert not torch.all(workspace == 7)  # the accumulators went there
