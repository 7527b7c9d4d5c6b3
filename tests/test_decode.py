"""mha_fwd_kvcache_mla: argument checks, and results against a float64 reference."""

import math

import pytest
import torch

import vexel_mla
from vexel_mla.reference import LSE_TOLERANCE, attention, compare_lse
from vexel_mla.testing import paged_problem as make_problem

from conftest import int32, run_to_device_failure

D = vexel_mla.config.head_size
DV = vexel_mla.config.head_size_v
PAGE = vexel_mla.config.page_size


def call(ops, p, softmax_scale=None, causal=False, head_size_v=DV, vcache=None, metadata=None):
    """The raw operator on problem `p`; the FP8 one when `p` carries a kv_scale."""
    q, kcache = p["q"], p["kcache"]
    if metadata is None:
        heads_k = max(kcache.shape[2], 1)
        metadata = ops.get_mla_metadata(
            p["seqlens_k"], max(q.shape[1] * q.shape[2] // heads_k, 1), heads_k
        )
    scale = softmax_scale if softmax_scale is not None else 1 / math.sqrt(D)
    if "kv_scale" in p:
        return ops.mha_fwd_kvcache_mla_fp8(
            q,
            kcache,
            head_size_v,
            p["seqlens_k"],
            p["block_table"],
            scale,
            causal,
            metadata[0],
            metadata[1],
            p["kv_scale"],
        )
    vcache = kcache[..., :head_size_v] if vcache is None else vcache
    return ops.mha_fwd_kvcache_mla(
        q,
        kcache,
        vcache,
        head_size_v,
        p["seqlens_k"],
        p["block_table"],
        scale,
        causal,
        metadata[0],
        metadata[1],
    )


def reference(p, softmax_scale, causal, dtype=torch.float64):
    """Over the cache's values: an FP8 cache's codes times its scale."""
    values = p.get("values", p["kcache"])
    return attention(p["q"], values, p["block_table"], p["seqlens_k"], softmax_scale, causal, dtype)


# Scales of the FP8 cases: the identity, the one that maps 448 to 1, and two others.
FP8_SCALES = [1.0, 1 / 448, 0.37, 3.5]


def with_fp8_cache(p, scale):
    """Problem `p` over an FP8 cache: its cache's values as e4m3 codes (clamped to their range)
    with one scale, and the values those stand for, which the reference takes."""
    codes = p["kcache"].float().clamp(-448, 448).to(torch.float8_e4m3fn)
    kv_scale = torch.tensor([scale], dtype=torch.float32, device=codes.device)
    return {
        **p,
        "kcache": codes,
        "kv_scale": kv_scale,
        "values": codes.double() * kv_scale.double(),
    }


CACHES = [None] + FP8_SCALES  # the 16-bit cache, then FP8 at each scale


NUMERIC_CASES = [
    # name, problem arguments, causal, multiprocessors (fewer force more splits)
    ("short sequences, unsplit", dict(seqlens=(1, 63, 64, 65)), False, 132),
    ("empty sequence", dict(seqlens=(0, 130)), False, 132),
    ("split over few partitions", dict(seqlens=(1000, 130, 2500)), False, 6),
    ("fp16", dict(seqlens=(700, 64), dtype=torch.float16), False, 5),
    ("grouped heads, 2 tokens, causal", dict(seqlens=(100, 77), q_tokens=2, q_heads=64), True, 4),
    (
        "two KV heads, causal, split, second tile partial",
        dict(seqlens=(900,), q_tokens=2, q_heads=70, heads_k=2),
        True,
        12,
    ),
    ("one token ignores the causal flag", dict(seqlens=(90, 33)), True, 132),
    # The loop's unit is a 32-token half page: a last page of at most 32 tokens is one slice.
    ("half-page edges", dict(seqlens=(31, 32, 33, 96, 97, 161)), False, 132),
    ("half-page edges, pieces of one to three slices", dict(seqlens=(97, 161, 33)), False, 3),
    (
        "causal, query tokens hiding several slices",
        dict(seqlens=(100, 41, 200), q_tokens=40, q_heads=2),
        True,
        5,
    ),
]


@pytest.mark.parametrize(
    "fp8_scale", CACHES, ids=["16-bit"] + [f"fp8 x{s:.4g}" for s in FP8_SCALES]
)
@pytest.mark.parametrize("name,args,causal,sms", NUMERIC_CASES, ids=[c[0] for c in NUMERIC_CASES])
def test_matches_the_float64_reference(ops, sm_count, name, args, causal, sms, fp8_scale):
    sm_count(sms)
    p = make_problem(**args)
    if fp8_scale is not None:
        p = with_fp8_cache(p, fp8_scale)
    assert_matches_the_float64_reference(ops, p, causal)


def assert_matches_the_float64_reference(ops, p, causal, scale=1 / math.sqrt(D)):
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
    lse_err, rows_agree = compare_lse(lse, ref_lse)
    assert rows_agree and lse_err <= LSE_TOLERANCE, (lse_err, rows_agree)


def test_caller_tensors_are_not_written(ops, sm_count):
    sm_count(4)
    p = make_problem(seqlens=(500, 20), q_heads=32)
    before = {k: v.clone() for k, v in p.items()}
    call(ops, p)
    vexel_mla.synchronize()
    for k, v in p.items():
        assert torch.equal(v, before[k]), k


DEFAULT = (
    "Expected {} to be true, but got false.  (Could this error message be improved?  If so, please report "
    "an enhancement request to PyTorch.)"
)


def argument_cases():
    def base(**kw):
        return make_problem(seqlens=(100, 300), **kw)

    def with_(p, **changes):
        return {**p, **changes}

    def strided_last(t):
        return torch.cat([t, t], dim=-1)[..., ::2]

    def off_grid(t):
        # The same values, contiguous, one element past a 16-byte boundary.
        buffer = t.new_zeros(t.numel() + 1)
        buffer[1:] = t.flatten()
        return buffer[1:].view(t.shape)

    p = base()
    p8 = with_fp8_cache(p, 0.5)
    meta_rows, meta_splits = vexel_mla.ops.get_mla_metadata(p["seqlens_k"], 16, 1)
    cases = [
        (
            "dtypes differ",
            with_(p, kcache=p["kcache"].half()),
            {},
            "query and key must have the same dtype",
        ),
        (
            "q last dim strided",
            with_(p, q=strided_last(p["q"])),
            {},
            "Input tensor must have contiguous last dimension",
        ),
        (
            "kcache last dim strided",
            with_(p, kcache=strided_last(p["kcache"])),
            {},
            "Input tensor must have contiguous last dimension",
        ),
        (
            "vcache last dim strided",
            p,
            dict(vcache=strided_last(p["kcache"][..., :DV])),
            "Input tensor must have contiguous last dimension",
        ),
        (
            "block table int64",
            with_(p, block_table=p["block_table"].long()),
            {},
            "block_table must have dtype torch.int32",
        ),
        (
            "block table columns strided",
            with_(p, block_table=strided_last(p["block_table"])),
            {},
            "block_table must have contiguous last dimension",
        ),
        (
            "q of three dimensions",
            with_(p, q=p["q"][0]),
            {},
            "q must have shape (batch_size, seqlen_q, num_heads, head_size)",
        ),
        (
            "head size 572",
            with_(p, q=p["q"][..., :572], kcache=p["kcache"][..., :572].contiguous()),
            {},
            "head_size should be a multiple of 8",
        ),
        ("value size 500", p, dict(head_size_v=500), "head_size_v should be a multiple of 32"),
        ("empty batch", with_(p, q=p["q"][:0]), {}, "batch size must be postive"),
        (
            "cache without heads",
            with_(p, kcache=p["kcache"][:, :, :0]),
            {},
            "kcache must have at least one head, got 0",
        ),
        (
            "heads do not divide",
            with_(p, kcache=p["kcache"].expand(-1, -1, 3, -1)),
            {},
            "Number of heads in key/value must divide number of heads in query",
        ),
        (
            "kcache head size differs",
            with_(p, kcache=torch.cat([p["kcache"], p["kcache"][..., :8]], -1)),
            dict(vcache=p["kcache"][..., :DV]),
            "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)",
        ),
        (
            "vcache too narrow",
            p,
            dict(vcache=p["kcache"][..., :448]),
            "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)",
        ),
        (
            "block table rows",
            with_(p, block_table=p["block_table"][:1]),
            {},
            "block_table must have shape (batch_size, max_num_blocks_per_seq)",
        ),
        (
            "seqlens int64",
            with_(p, seqlens_k=p["seqlens_k"].long()),
            dict(metadata=(meta_rows, meta_splits)),
            "seqlens_k must have dtype int32",
        ),
        (
            "seqlens strided",
            with_(p, seqlens_k=torch.stack([p["seqlens_k"]] * 2, -1)[:, 0]),
            dict(metadata=(meta_rows, meta_splits)),
            "seqlens_k must be contiguous",
        ),
        (
            "seqlens of three",
            with_(p, seqlens_k=int32([1, 2, 3], vexel_mla.device)),
            dict(metadata=(meta_rows, meta_splits)),
            "seqlens_k must have shape (batch_size)",
        ),
        (
            "metadata int64",
            p,
            dict(metadata=(meta_rows.long(), meta_splits)),
            "tile_scheduler_metadata must have dtype int32",
        ),
        (
            "metadata rows of 9",
            p,
            dict(metadata=(torch.cat([meta_rows, meta_rows[:, :1]], 1), meta_splits)),
            DEFAULT.format("tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize"),
        ),
        (
            "metadata strided",
            p,
            dict(metadata=(torch.cat([meta_rows, meta_rows], 0)[::2], meta_splits)),
            "tile_scheduler_metadata must be contiguous",
        ),
        (
            "num_splits int64",
            p,
            dict(metadata=(meta_rows, meta_splits.long())),
            "num_splits must have dtype int32",
        ),
        (
            "num_splits strided",
            p,
            dict(metadata=(meta_rows, torch.stack([meta_splits] * 2, -1)[:, 0])),
            "num_splits must be contiguous",
        ),
        (
            "float32 query and cache",
            base(dtype=torch.float32),
            {},
            "Unsupported tensor dtype for query",
        ),
        (
            "512 channels",
            with_(p, q=p["q"][..., :DV], kcache=p["kcache"][..., :DV].contiguous()),
            {},
            DEFAULT.format("head_size == 576"),
        ),
        # What the compiled kernels need beyond those checks: raised, where the launch code
        # would end the process.
        (
            "value size 256",
            p,
            dict(head_size_v=256),
            "head_size_v must be 512 (the values are kcache's first 512 channels), got 256",
        ),
        (
            "values not at the keys' address",
            p,
            dict(vcache=p["kcache"][..., 64:]),
            "vcache must be kcache's first 512 channels: a view of kcache that starts at its address",
        ),
        (
            "values copied out of the cache",
            p,
            dict(vcache=p["kcache"][..., :DV].contiguous()),
            "vcache must be kcache's first 512 channels: a view of kcache that starts at its address",
        ),
        (
            "pages of 32 tokens",
            with_(p, kcache=p["kcache"].reshape(-1, 32, 1, D)),
            {},
            "kcache pages must hold 64 tokens, got 32",
        ),
        (
            "161 partitions",
            p,
            dict(metadata=(meta_rows[:1].expand(161, -1).contiguous(), meta_splits)),
            "tile_scheduler_metadata must have shape (num_partitions, 8) with 1 to 160 partitions, got [161, 8]",
        ),
        (
            "no partition",
            p,
            dict(metadata=(meta_rows[:0], meta_splits)),
            "tile_scheduler_metadata must have shape (num_partitions, 8) with 1 to 160 partitions, got [0, 8]",
        ),
        (
            "metadata of three dimensions",
            p,
            dict(metadata=(meta_rows[:2, :, None], meta_splits)),
            "tile_scheduler_metadata must have shape (num_partitions, 8) with 1 to 160 partitions, got [2, 8, 1]",
        ),
        (
            "num_splits one entry short",
            p,
            dict(metadata=(meta_rows, meta_splits[:-1])),
            "num_splits must have shape (batch_size + 1) = (3), got [2]",
        ),
        (
            "num_splits of another batch",
            p,
            dict(metadata=(meta_rows, int32([0, 1, 2, 3], vexel_mla.device))),
            "num_splits must have shape (batch_size + 1) = (3), got [4]",
        ),
        (
            "q rows off the 16-byte grid",
            with_(p, q=torch.cat([p["q"][..., :1], p["q"]], -1)[..., 1:]),
            {},
            "q must start at a 16-byte boundary with strides that are multiples of 8 elements",
        ),
        (
            "cache rows off the 16-byte grid",
            with_(p, kcache=torch.cat([p["kcache"][..., :4], p["kcache"]], -1)[..., 4:]),
            {},
            "kcache must start at a 16-byte boundary with strides that are multiples of 8 elements",
        ),
        (
            "softmax scale 0",
            p,
            dict(softmax_scale=0.0),
            "softmax_scale must be a positive finite number, got 0",
        ),
        (
            "negative softmax scale",
            p,
            dict(softmax_scale=-0.5),
            "softmax_scale must be a positive finite number, got -0.5",
        ),
        (
            "NaN softmax scale",
            p,
            dict(softmax_scale=math.nan),
            "softmax_scale must be a positive finite number, got nan",
        ),
        (
            "infinite softmax scale",
            p,
            dict(softmax_scale=math.inf),
            "softmax_scale must be a positive finite number, got inf",
        ),
        # Wrong ranks, sizes and values that reached the kernels before these checks.
        (
            "block table of one dimension",
            with_(p, block_table=p["block_table"][0]),
            {},
            "block_table must have shape (batch_size, max_num_blocks_per_seq)",
        ),
        (
            "metadata of one dimension",
            p,
            dict(metadata=(meta_rows[0], meta_splits)),
            "tile_scheduler_metadata must have shape (num_partitions, 8) with 1 to 160 partitions, got [8]",
        ),
        (
            "65536 cache heads, expanded without memory",
            with_(p, kcache=p["kcache"].expand(-1, -1, 65536, -1)),
            {},
            "kcache may have at most 65535 heads, got 65536",
        ),
        (
            "metadata off the 16-byte grid",
            p,
            dict(metadata=(off_grid(meta_rows), meta_splits)),
            "tile_scheduler_metadata must start at a 16-byte boundary with strides that are multiples of 8 elements",
        ),
        (
            "more combine blocks than a grid holds",
            with_(p, q=p["q"][:, :1, :1].expand(2, 2**30, 1, D)),
            {},
            "batch_size 2 x num_heads_k 1 x query rows 1073741824 is more than the 2147483647 combine blocks one launch holds",
        ),
        (
            "softmax scale infinite as a float32",
            p,
            dict(softmax_scale=1e39),
            "softmax_scale must lie between 1.17549e-38 and 1e+07, where the kernels' float32 arithmetic is sound, got 1e+39",
        ),
        (
            "softmax scale 0 as a float32",
            p,
            dict(softmax_scale=1e-46),
            "softmax_scale must lie between 1.17549e-38 and 1e+07, where the kernels' float32 arithmetic is sound, got 1e-46",
        ),
        (
            "softmax scale where float32 rows turn NaN",
            p,
            dict(softmax_scale=1e8),
            "softmax_scale must lie between 1.17549e-38 and 1e+07, where the kernels' float32 arithmetic is sound, got 1e+08",
        ),
        # The FP8 operator: its cache's format and its scale.
        (
            "e5m2 cache",
            with_(p8, kcache=p8["kcache"].view(torch.float8_e5m2)),
            {},
            "only float8_e4m3fn caches are supported",
        ),
        (
            "16-bit cache with a scale",
            with_(p8, kcache=p["kcache"]),
            {},
            "kv_scale goes with a float8_e4m3fn kv_cache, got a BFloat16 one",
        ),
        (
            "FP8 cache without a scale",
            with_(p, kcache=p8["kcache"]),
            {},
            "a float8_e4m3fn kv_cache needs kv_scale, the float32 scale of its values",
        ),
        (
            "e5m2 cache without a scale",
            with_(p, kcache=p8["kcache"].view(torch.float8_e5m2)),
            {},
            "only float8_e4m3fn caches are supported",
        ),
        (
            "float64 scale",
            with_(p8, kv_scale=p8["kv_scale"].double()),
            {},
            "kv_scale must be a float32 tensor of one element, got Double of shape [1]",
        ),
        (
            "scale of two elements",
            with_(p8, kv_scale=p8["kv_scale"].repeat(2)),
            {},
            "kv_scale must be a float32 tensor of one element, got Float of shape [2]",
        ),
    ]
    if vexel_mla.backend == "emulator":
        # A cache on the meta device reaches the Meta implementation, which checks too.
        cases.append(
            (
                "cache on the meta device",
                with_(p, kcache=p["kcache"].to("meta")),
                {},
                "kcache must be on CUDA",
            )
        )
    return cases


ARGUMENT_CASE_NAMES = [c[0] for c in argument_cases()]


def fake_call(ops, p, kwargs):
    """The same call under FakeTensorMode, as torch.compile traces it."""
    from torch._subclasses.fake_tensor import FakeTensorMode

    with FakeTensorMode(allow_non_fake_inputs=True) as mode:

        def fake(t):
            real = isinstance(t, torch.Tensor) and t.device.type != "meta"
            return mode.from_tensor(t) if real else t

        kcache = fake(p["kcache"])
        fp = {k: kcache if k == "kcache" else fake(v) for k, v in p.items()}
        vcache = kwargs.get("vcache")
        fk = dict(kwargs, metadata=tuple(fake(t) for t in kwargs["metadata"]))
        if vcache is not None:
            fk["vcache"] = fake(vcache)
        call(ops, fp, **fk)


@pytest.mark.parametrize("mode", ["real", "fake"])
@pytest.mark.parametrize("index", range(len(ARGUMENT_CASE_NAMES)), ids=ARGUMENT_CASE_NAMES)
def test_argument_errors(ops, index, mode):
    name, p, kwargs, message = argument_cases()[index]
    if mode == "fake" and name == "cache on the meta device":
        pytest.skip("traced, every tensor is a meta tensor; FakeTensorMode itself reports the mix")
    # The schedule of the well-formed problem, unless the case is about the schedule.
    kwargs.setdefault("metadata", ops.get_mla_metadata(int32([100, 300], vexel_mla.device), 16, 1))
    with pytest.raises(RuntimeError) as error:
        if mode == "real":
            call(ops, p, **kwargs)
        else:
            fake_call(ops, p, kwargs)
    assert str(error.value).splitlines()[0] == message
    vexel_mla.synchronize()  # nothing was enqueued that could fail


@pytest.mark.parametrize(
    "shape",
    [lambda c: c[:, 0, 0, :], lambda c: c[:, :, 0, :], lambda c: c[..., None]],
    ids=["2-D", "3-D", "5-D"],
)
def test_a_cache_of_another_rank_gets_the_shape_error(ops, shape):
    # Before any of its sizes is read: the heads of a 3-D cache would be its channels.
    p = make_problem()
    with pytest.raises(RuntimeError) as error:
        call(
            ops,
            {**p, "kcache": shape(p["kcache"])},
            vcache=p["kcache"][..., :DV],
            metadata=(vexel_mla.ops.get_mla_metadata(p["seqlens_k"], 16, 1)),
        )
    assert str(error.value).splitlines()[0] == (
        "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)"
    )


@pytest.mark.parametrize("q_tokens,q_heads", [(0, 16), (0, 128)])
def test_no_query_rows_give_empty_outputs(ops, q_tokens, q_heads):
    p = make_problem(q_tokens=q_tokens, q_heads=q_heads)
    metadata = ops.get_mla_metadata(p["seqlens_k"], 16, 1)
    out, lse = call(ops, p, metadata=metadata)
    vexel_mla.synchronize()
    assert out.shape == (2, q_tokens, q_heads, DV) and out.dtype == p["q"].dtype
    assert lse.shape == (2, q_heads, q_tokens) and lse.dtype == torch.float32


def test_device_error_surfaces_at_synchronize():
    # Metadata of 32 empty partitions leaves both sequences uncovered: the decode kernel's check
    # stops it before anything is written, the call returns, synchronize raises the check and
    # stays failed, and later calls of either operator raise the lost device and the check
    # instead of ending the process.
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
        """,
        then="""
        for later in (lambda: T.call(vexel_mla.ops, p),
                      lambda: vexel_mla.ops.get_mla_metadata(p["seqlens_k"], 16, 1)):
            try:
                later()
            except RuntimeError as e:
                print(str(e).splitlines()[0])
        """,
    )
    report = next(line for line in lines if line.startswith("Device check failed"))
    assert report.endswith("metadata row does not continue the previous one: partition 0, value 2")
    lost = (
        "an earlier kernel failed and the device runs nothing more: "
        f"CUDA error: unspecified launch failure ({report})"
    )
    assert lines[-2:] == [lost, lost]


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16])
def test_every_e4m3_code_reaches_the_output_exactly(ops, dtype):
    # One token per sequence: its softmax weight is 1, so the output row is its values, each
    # code converted to q's dtype (every e4m3 value is a bf16 and an f16 value). Sequence 0's
    # value channels hold the 254 codes that are numbers, twice over; sequence 1's row holds a
    # NaN code among numbers, which makes its score and so its whole output NaN.
    codes = torch.arange(256, dtype=torch.int32)
    numbers = codes[(codes & 0x7F) != 0x7F].to(torch.uint8)
    p = make_problem(seqlens=(1, 1), dtype=dtype)
    row = torch.zeros(2, D, dtype=torch.uint8)
    row[0, :DV] = numbers.repeat(3)[:DV]
    row[1, :DV] = numbers.repeat(3)[:DV]
    row[1, 7] = 0x7F
    cache = torch.zeros(p["kcache"].shape, dtype=torch.uint8)
    table = p["block_table"].cpu()
    for b in range(2):
        cache[table[b, 0], 0, 0] = row[b]
    codes8 = cache.view(torch.float8_e4m3fn).to(vexel_mla.device)
    p = {**p, "q": torch.zeros_like(p["q"]), "kcache": codes8}
    p["kv_scale"] = torch.ones(1, dtype=torch.float32, device=vexel_mla.device)
    out, _ = call(ops, p)
    vexel_mla.synchronize()
    # As values: the sum that forms the output turns the code of -0 into +0.
    expected = row[0, :DV].view(torch.float8_e4m3fn).to(dtype)
    assert torch.equal(out[0, 0, 0].cpu(), expected)
    assert out[1].isnan().all()


def test_nan_codes_past_the_end_never_reach_a_result(ops, sm_count):
    # Every cache row that no sequence covers holds the NaN code, in pages the sequences use and
    # in those they do not; pieces end in partial slices and pages.
    sm_count(3)
    p = with_fp8_cache(make_problem(seqlens=(1, 33, 65, 130), q_tokens=2, q_heads=8), 0.37)
    codes = p["kcache"].cpu().view(torch.uint8).clone()
    covered = torch.zeros(codes.shape[:2], dtype=torch.bool)
    table = p["block_table"].cpu()
    for b, n in enumerate(p["seqlens_k"].cpu().tolist()):
        for i in range(-(-n // PAGE)):
            covered[table[b, i], : min(PAGE, n - i * PAGE)] = True
    codes[~covered] = 0x7F
    p["kcache"] = codes.view(torch.float8_e4m3fn).to(vexel_mla.device)
    for causal in (False, True):
        assert_matches_the_float64_reference(ops, p, causal)
