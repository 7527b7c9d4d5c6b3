"""mha_fwd_kvcache_mla: argument checks, and results against a float64 reference."""

import math
import random

import pytest
import torch

import vexel_mla
from vexel_mla.reference import attention

from conftest import int32, run_python, run_to_device_failure

D = 576
DV = 512
PAGE = 64


def make_problem(q_tokens=1, q_heads=16, heads_k=1, seqlens=(100, 300), dtype=torch.bfloat16,
                 num_pages=None, shuffle=True, seed=0, device=None):
    """A paged cache whose pages sit in shuffled order, with a block table padded by spare
    columns so that its rows are strided."""
    device = device or vexel_mla.device
    batch = len(seqlens)
    g = torch.Generator().manual_seed(seed)
    blocks = [max(1, -(-n // PAGE)) for n in seqlens]
    num_pages = num_pages or sum(blocks) + 1
    order = torch.randperm(num_pages, generator=g) if shuffle else torch.arange(num_pages)
    width = max(blocks) + 2
    table = torch.full((batch, width), -1, dtype=torch.int32)
    used = 0
    for i, n in enumerate(blocks):
        table[i, :n] = order[used:used + n].to(torch.int32)
        used += n
    q = torch.randn(batch, q_tokens, q_heads, D, generator=g).to(dtype)
    kcache = torch.randn(num_pages, PAGE, heads_k, D, generator=g).to(dtype)
    return dict(
        q=q.to(device),
        kcache=kcache.to(device),
        block_table=table.to(device),
        seqlens_k=int32(list(seqlens), device),
    )


def call(ops, p, softmax_scale=None, causal=False, head_size_v=DV, vcache=None, metadata=None):
    q, kcache = p["q"], p["kcache"]
    if metadata is None:
        heads_k = max(kcache.shape[2], 1)
        metadata = ops.get_mla_metadata(p["seqlens_k"], max(q.shape[1] * q.shape[2] // heads_k, 1), heads_k)
    vcache = kcache[..., :head_size_v] if vcache is None else vcache
    scale = softmax_scale if softmax_scale is not None else 1 / math.sqrt(D)
    return ops.mha_fwd_kvcache_mla(q, kcache, vcache, head_size_v, p["seqlens_k"], p["block_table"], scale,
                                   causal, metadata[0], metadata[1])


def reference(p, softmax_scale, causal, dtype=torch.float64):
    return attention(p["q"], p["kcache"], p["block_table"], p["seqlens_k"], softmax_scale, causal, dtype)


NUMERIC_CASES = [
    # name, problem arguments, causal, multiprocessors (fewer force more splits)
    ("short sequences, unsplit", dict(seqlens=(1, 63, 64, 65)), False, 132),
    ("empty sequence", dict(seqlens=(0, 130)), False, 132),
    ("split over few partitions", dict(seqlens=(1000, 130, 2500)), False, 6),
    ("fp16", dict(seqlens=(700, 64), dtype=torch.float16), False, 5),
    ("grouped heads, 2 tokens, causal", dict(seqlens=(100, 77), q_tokens=2, q_heads=64), True, 4),
    ("two KV heads, causal, split, second tile partial", dict(seqlens=(900,), q_tokens=2, q_heads=70,
                                                              heads_k=2), True, 12),
    ("one token ignores the causal flag", dict(seqlens=(90, 33)), True, 132),
]


@pytest.mark.parametrize("name,args,causal,sms", NUMERIC_CASES, ids=[c[0] for c in NUMERIC_CASES])
def test_matches_the_float64_reference(ops, sm_count, name, args, causal, sms):
    sm_count(sms)
    p = make_problem(**args)
    scale = 1 / math.sqrt(D)
    out, lse = call(ops, p, scale, causal)
    vexel_mla.synchronize()
    ref_out, ref_lse = reference(p, scale, causal)
    plain_out, _ = reference(p, scale, causal, dtype=p["q"].dtype)
    assert out.shape == ref_out.shape and out.dtype == p["q"].dtype
    assert lse.shape == ref_lse.shape and lse.dtype == torch.float32
    # The kernel may not be much worse than the same computation done plainly in the 16-bit type.
    plain_err = (plain_out.double() - ref_out).abs().max().item()
    err = (out.cpu().double() - ref_out).abs().max().item()
    assert err <= max(2 * plain_err, 1e-6), (err, plain_err)
    finite = torch.isfinite(ref_lse)
    assert torch.equal(torch.isfinite(lse.cpu()), finite)
    assert (lse.cpu().double()[finite] - ref_lse[finite]).abs().max().item() < 1e-4 if finite.any() else True
    assert torch.all(lse.cpu()[~finite] == math.inf)


def test_caller_tensors_are_not_written(ops, sm_count):
    sm_count(4)
    p = make_problem(seqlens=(500, 20), q_heads=32)
    before = {k: v.clone() for k, v in p.items()}
    call(ops, p)
    vexel_mla.synchronize()
    for k, v in p.items():
        assert torch.equal(v, before[k]), k


def assert_raises(ops, p, message, exc=RuntimeError, **kwargs):
    with pytest.raises(exc) as error:
        call(ops, p, **kwargs)
    assert str(error.value).splitlines()[0] == message
    vexel_mla.synchronize()  # nothing was enqueued that could fail


DEFAULT = ("Expected {} to be true, but got false.  (Could this error message be improved?  If so, please report "
           "an enhancement request to PyTorch.)")


def argument_cases():
    def base(**kw):
        return make_problem(seqlens=(100, 300), **kw)

    def with_(p, **changes):
        return {**p, **changes}

    def strided_last(t):
        return torch.cat([t, t], dim=-1)[..., ::2]

    p = base()
    meta_rows, meta_splits = vexel_mla.ops.get_mla_metadata(p["seqlens_k"], 16, 1)
    cases = [
        ("dtypes differ", with_(p, kcache=p["kcache"].half()), {}, "query and key must have the same dtype"),
        ("q last dim strided", with_(p, q=strided_last(p["q"])), {},
         "Input tensor must have contiguous last dimension"),
        ("kcache last dim strided", with_(p, kcache=strided_last(p["kcache"])), {},
         "Input tensor must have contiguous last dimension"),
        ("vcache last dim strided", p, dict(vcache=strided_last(p["kcache"][..., :DV])),
         "Input tensor must have contiguous last dimension"),
        ("block table int64", with_(p, block_table=p["block_table"].long()), {},
         "block_table must have dtype torch.int32"),
        ("block table columns strided", with_(p, block_table=strided_last(p["block_table"])), {},
         "block_table must have contiguous last dimension"),
        ("q of three dimensions", with_(p, q=p["q"][0]), {}, "q must have shape (batch_size, seqlen_q, num_heads, head_size)"),
        ("head size 572", with_(p, q=p["q"][..., :572], kcache=p["kcache"][..., :572].contiguous()), {},
         "head_size should be a multiple of 8"),
        ("value size 500", p, dict(head_size_v=500), "head_size_v should be a multiple of 32"),
        ("empty batch", with_(p, q=p["q"][:0]), {}, "batch size must be postive"),
        ("cache without heads", with_(p, kcache=p["kcache"][:, :, :0]), {},
         "kcache must have at least one head, got 0"),
        ("heads do not divide", with_(p, kcache=p["kcache"].expand(-1, -1, 3, -1)), {},
         "Number of heads in key/value must divide number of heads in query"),
        ("kcache head size differs", with_(p, kcache=torch.cat([p["kcache"], p["kcache"][..., :8]], -1)),
         dict(vcache=p["kcache"][..., :DV]), "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)"),
        ("vcache too narrow", p, dict(vcache=p["kcache"][..., :448]),
         "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)"),
        ("block table rows", with_(p, block_table=p["block_table"][:1]), {},
         "block_table must have shape (batch_size, max_num_blocks_per_seq)"),
        ("seqlens int64", with_(p, seqlens_k=p["seqlens_k"].long()), dict(metadata=(meta_rows, meta_splits)),
         "seqlens_k must have dtype int32"),
        ("seqlens strided", with_(p, seqlens_k=torch.stack([p["seqlens_k"]] * 2, -1)[:, 0]),
         dict(metadata=(meta_rows, meta_splits)), "seqlens_k must be contiguous"),
        ("seqlens of three", with_(p, seqlens_k=int32([1, 2, 3], vexel_mla.device)),
         dict(metadata=(meta_rows, meta_splits)), "seqlens_k must have shape (batch_size)"),
        ("metadata int64", p, dict(metadata=(meta_rows.long(), meta_splits)),
         "tile_scheduler_metadata must have dtype int32"),
        ("metadata rows of 9", p, dict(metadata=(torch.cat([meta_rows, meta_rows[:, :1]], 1), meta_splits)),
         DEFAULT.format("tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize")),
        ("metadata strided", p, dict(metadata=(torch.cat([meta_rows, meta_rows], 0)[::2], meta_splits)),
         "tile_scheduler_metadata must be contiguous"),
        ("num_splits int64", p, dict(metadata=(meta_rows, meta_splits.long())), "num_splits must have dtype int32"),
        ("num_splits strided", p, dict(metadata=(meta_rows, torch.stack([meta_splits] * 2, -1)[:, 0])),
         "num_splits must be contiguous"),
        ("float32 query and cache", base(dtype=torch.float32), {}, "Unsupported tensor dtype for query"),
        ("512 channels", with_(p, q=p["q"][..., :DV], kcache=p["kcache"][..., :DV].contiguous()), {},
         DEFAULT.format("head_size == 576")),
    ]
    return cases


ARGUMENT_CASE_NAMES = [c[0] for c in argument_cases()]


@pytest.mark.parametrize("index", range(len(ARGUMENT_CASE_NAMES)), ids=ARGUMENT_CASE_NAMES)
def test_argument_errors(ops, index):
    name, p, kwargs, message = argument_cases()[index]
    # The schedule of the well-formed problem, unless the case is about the schedule.
    kwargs.setdefault("metadata", ops.get_mla_metadata(int32([100, 300], vexel_mla.device), 16, 1))
    assert_raises(ops, p, message, **kwargs)


def test_cache_of_two_dimensions_gets_pytorchs_range_error(ops):
    p = make_problem()
    with pytest.raises(IndexError, match="Dimension out of range"):
        call(ops, {**p, "kcache": p["kcache"][:, 0, 0, :]}, vcache=p["kcache"][..., :DV], metadata=(
            vexel_mla.ops.get_mla_metadata(p["seqlens_k"], 16, 1)))


LAUNCH_FAILURES = [
    # name, code building the call's arguments from `p`, environment, the last line on stderr
    ("value size 256", "head_size_v = 256", {}, r"Assertion failed \(vexel_mla/vexel_fwd_mla_kernel\.h:\d+\): params\.d_v == 512"),
    ("values not at the keys' address", "vcache = p['kcache'][..., 64:]", {},
     r"Assertion failed \(vexel_mla/vexel_fwd_mla_kernel\.h:\d+\): params\.k_ptr == params\.v_ptr"),
    ("pages of 32 tokens", "p['kcache'] = p['kcache'].reshape(-1, 32, 1, T.D)", {},
     r"Assertion failed \(vexel_mla/vexel_fwd_mla_kernel\.h:\d+\): params\.page_block_size == Kernel_traits::kBlockN"),
    ("161 partitions", "pass", {"VEXEL_EMU_SM_COUNT": "161"},
     r"Assertion failed \(vexel_mla/vexel_fwd_mla_kernel\.h:\d+\): false"),
    ("no query token", "p['q'] = p['q'][:, :0]", {},
     r"CUDA error \(vexel_mla/vexel_fwd_mla_kernel\.h:\d+\): invalid configuration argument"),
]


@pytest.mark.parametrize("name,setup,env,line", LAUNCH_FAILURES, ids=[c[0] for c in LAUNCH_FAILURES])
def test_launch_invariants_end_the_process(name, setup, env, line):
    if vexel_mla.backend != "emulator":
        pytest.skip("ends the process")
    import re

    result = run_python(
        f"""
        import sys
        sys.path.insert(0, {str(__import__("pathlib").Path(__file__).parent)!r})
        import test_decode as T, vexel_mla
        p = T.make_problem(seqlens=(100, 300))
        head_size_v, vcache = T.DV, None
        metadata = vexel_mla.ops.get_mla_metadata(p["seqlens_k"], 16, 1)
        {setup}
        T.call(vexel_mla.ops, p, head_size_v=head_size_v, vcache=vcache, metadata=metadata)
        print("returned")
        """,
        env=env,
    )
    assert result.returncode == 1, (result.returncode, result.stdout, result.stderr)
    assert "returned" not in result.stdout
    assert re.fullmatch(line, result.stderr.strip().splitlines()[-1]), result.stderr


def test_device_error_surfaces_at_synchronize():
    # Metadata of 32 empty partitions leaves both sequences uncovered: the decode kernel's check
    # stops it before anything is written, the call returns, synchronize raises, and stays
    # failed.
    lines = run_to_device_failure(
        f"""
        import sys
        sys.path.insert(0, {str(__import__("pathlib").Path(__file__).parent)!r})
        import test_decode as T, vexel_mla
        p = T.make_problem(seqlens=(100, 300))
        empty_row = [2, 0, 1, 300, 0, 0, 0, 0]
        rows = T.int32([empty_row] * 32, vexel_mla.device)
        splits = T.int32([0, 40, 41], vexel_mla.device)
        T.call(vexel_mla.ops, p, metadata=(rows, splits))
        """
    )
    assert any(line.endswith("metadata row does not continue the previous one: partition 0, value 2")
               for line in lines)
