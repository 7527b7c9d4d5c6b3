"""mla_decode_sparse: results over per-token slot lists against the float64 reference, for both
cache kinds, the argument errors, the caller's buffers, and a slot outside the cache as a
device check."""

import re
from pathlib import Path

import pytest
import torch
from test_public_api import buffer_like

import vexel_mla
from vexel_mla.reference import LSE_TOLERANCE, compare_lse, sparse_attention

from conftest import run_to_device_failure

TESTS = str(Path(__file__).resolve().parent)

D = vexel_mla.config.head_size
DV = vexel_mla.config.head_size_v
PAGE = vexel_mla.config.page_size
SCALE = 192**-0.5
DEV = vexel_mla.device


def problem(batch=1, q_tokens=1, heads=16, topk=64, pages=40, dtype=torch.bfloat16, seed=0):
    """q, a 16-bit cache and random distinct slots per query token."""
    g = torch.Generator().manual_seed(seed)
    q = torch.randn(batch, q_tokens, heads, D, generator=g).to(dtype)
    cache = torch.randn(pages, PAGE, 1, D, generator=g).to(dtype)
    lists = [torch.randperm(pages * PAGE, generator=g)[:topk] for _ in range(batch * q_tokens)]
    indices = torch.stack(lists).reshape(batch, q_tokens, topk).to(torch.int32)
    return q.to(DEV), cache.to(DEV), indices.to(DEV)


# How each case edits the lists (batch, q_tokens, topk) of `problem`.
def holes_in_the_middle_and_at_the_start(ix):
    ix[..., :5] = -1
    ix[..., 40:47] = -1
    ix[..., 90::13] = -1


def repeated_slots(ix):
    ix[..., 1::3] = ix[..., 0:1]


def one_token_without_entries(ix):
    ix[0, -1] = -1


def only_the_last_entry(ix):
    ix[..., :-1] = -1


CASES = [
    # name, problem arguments, edit of the lists, multiprocessors (fewer force more splits)
    ("one entry", dict(topk=1), None, 132),
    ("63 entries, two tokens with their own lists", dict(topk=63, q_tokens=2, heads=64), None, 132),
    ("64 entries, 128 heads", dict(topk=64, heads=128), None, 132),
    ("100 entries with holes", dict(topk=100, batch=2), holes_in_the_middle_and_at_the_start, 132),
    ("repeated slots", dict(topk=70, heads=64), repeated_slots, 132),
    ("a token without entries", dict(topk=80, q_tokens=2), one_token_without_entries, 132),
    ("only the last entry", dict(topk=130), only_the_last_entry, 132),
    ("2048 entries, split", dict(topk=2048, pages=64), None, 3),
    (
        "2048 entries, a split list without entries",
        dict(topk=2048, pages=64, batch=2, q_tokens=2),
        one_token_without_entries,
        5,
    ),
]


def records_of(cache):
    return vexel_mla.pack_fp8_records(cache)


CACHES = [
    ("bf16 rows", torch.bfloat16, False),
    ("fp16 rows", torch.float16, False),
    ("bf16 records", torch.bfloat16, True),
]


@pytest.mark.parametrize("cache_name,dtype,records", CACHES, ids=[c[0] for c in CACHES])
@pytest.mark.parametrize("name,args,edit,sms", CASES, ids=[c[0] for c in CASES])
def test_matches_the_float64_reference(sm_count, name, args, edit, sms, cache_name, dtype, records):
    sm_count(sms)
    q, cache, indices = problem(dtype=dtype, **args)
    if edit is not None:
        edit(indices)
    kv_cache = records_of(cache) if records else cache
    out, lse = vexel_mla.mla_decode_sparse(q, kv_cache, indices, softmax_scale=SCALE)
    vexel_mla.synchronize()
    ref_out, ref_lse = sparse_attention(q, kv_cache, indices, SCALE)
    plain_out, _ = sparse_attention(q, kv_cache, indices, SCALE, dtype=dtype)
    assert out.shape == ref_out.shape and out.dtype == dtype
    assert lse.shape == ref_lse.shape and lse.dtype == torch.float32
    # The kernel may not be much worse than the same computation done plainly in the 16-bit type.
    plain_err = (plain_out.double() - ref_out).abs().max().item()
    err = (out.cpu().double() - ref_out).abs().max().item()
    assert err <= max(2 * plain_err, 1e-6), (err, plain_err)
    # The log-sum-exp is held to float32's rounding over the keys the tile holds: a record's
    # values rounded to bf16 (its error against the exact values is that rounding's, ~1e-3).
    if records:
        tile = vexel_mla.unpack_fp8_records(kv_cache, torch.bfloat16)
        ref_lse = sparse_attention(q, tile, indices, SCALE)[1]
    lse_err, rows_agree = compare_lse(lse, ref_lse)
    assert rows_agree and lse_err <= LSE_TOLERANCE, (lse_err, rows_agree)
    empty = (indices < 0).all(dim=-1).cpu()  # (batch, q_tokens)
    assert torch.all(out.cpu()[empty] == 0)


def test_records_decode_as_the_bf16_rows_they_hold(sm_count):
    # A record's codes times its scale are rounded to bf16 once, on their way into the tile: the
    # record cache gives what its unpacked bf16 cache gives, bit for bit.
    sm_count(4)
    q, cache, indices = problem(topk=700, heads=64, q_tokens=2, pages=20)
    holes_in_the_middle_and_at_the_start(indices)
    records = records_of(cache)
    rows = vexel_mla.unpack_fp8_records(records, torch.bfloat16)
    from_records = vexel_mla.mla_decode_sparse(q, records, indices, softmax_scale=SCALE)
    from_rows = vexel_mla.mla_decode_sparse(q, rows, indices, softmax_scale=SCALE)
    for a, b in zip(from_records, from_rows):
        assert torch.equal(a, b)
    # A record cache typed as float8_e4m3fn is the same bytes.
    typed = vexel_mla.mla_decode_sparse(
        q, records.view(torch.float8_e4m3fn), indices, softmax_scale=SCALE
    )
    assert torch.equal(typed[0], from_records[0])


def test_a_list_in_page_order_is_the_paged_decode(sm_count):
    # Slots that enumerate a sequence's pages in order are that sequence's paged decode.
    sm_count(6)
    q, cache, _ = problem(heads=64, pages=12)
    length = 700
    table = torch.randperm(12, generator=torch.Generator().manual_seed(1)).to(torch.int32)
    slots = (table.long()[:, None] * PAGE + torch.arange(PAGE)).reshape(-1)[:length]
    indices = slots.to(torch.int32).reshape(1, 1, length).to(DEV)
    sparse = vexel_mla.mla_decode_sparse(q, cache, indices, softmax_scale=SCALE)
    paged = vexel_mla.mla_decode_with_kvcache(
        q,
        cache,
        table[None].to(DEV),
        torch.tensor([length], dtype=torch.int32, device=DEV),
        softmax_scale=SCALE,
    )
    assert (sparse[0].double() - paged[0].double()).abs().max().item() <= 1e-2
    assert torch.allclose(sparse[1], paged[1], rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("slices", [False, True], ids=["buffers", "slices of wider buffers"])
@pytest.mark.parametrize("q_tokens", [1, 2])
@pytest.mark.parametrize("records", [False, True], ids=["rows", "records"])
def test_outputs_into_callers_buffers_match_the_allocating_call(
    sm_count, q_tokens, records, slices
):
    sm_count(4)
    q, cache, indices = problem(topk=300, heads=32, q_tokens=q_tokens, batch=2)
    kv_cache = records_of(cache) if records else cache
    metadata = vexel_mla.get_mla_metadata(
        torch.full((2 * q_tokens,), 300, dtype=torch.int32, device=DEV), 32, 1
    )
    expected = vexel_mla.mla_decode_sparse(q, kv_cache, indices, softmax_scale=SCALE)
    out, lse = (buffer_like(e, slices) for e in expected)
    got = vexel_mla.mla_decode_sparse(
        q,
        kv_cache,
        indices,
        softmax_scale=SCALE,
        tile_scheduler_metadata=metadata[0],
        num_splits=metadata[1],
        out=out,
        softmax_lse=lse,
    )
    assert got[0] is out and got[1] is lse
    assert torch.equal(out, expected[0]) and torch.equal(lse, expected[1])
    alone = vexel_mla.mla_decode_sparse(
        q, kv_cache, indices, softmax_scale=SCALE, out=torch.empty_like(out), return_lse=False
    )
    assert torch.equal(alone, expected[0])
    lse_only = torch.empty_like(lse)
    got = vexel_mla.mla_decode_sparse(
        q, kv_cache, indices, softmax_scale=SCALE, softmax_lse=lse_only
    )
    assert got[1] is lse_only and torch.equal(got[0], expected[0]) and torch.equal(lse_only, lse)


def test_no_query_tokens_give_empty_outputs():
    q, cache, indices = problem(topk=10, batch=2)
    out, lse = vexel_mla.mla_decode_sparse(q[:, :0], cache, indices[:, :0], softmax_scale=SCALE)
    assert out.shape == (2, 0, 16, DV) and lse.shape == (2, 16, 0)


def test_compiled_step_gives_the_eager_result_bit_for_bit(sm_count):
    sm_count(4)
    q, cache, indices = problem(topk=200, heads=16, q_tokens=2)
    records = records_of(cache)

    def step(q, records, indices):
        return vexel_mla.mla_decode_sparse(q, records, indices, softmax_scale=SCALE)

    eager = step(q, records, indices)
    compiled = torch.compile(step, fullgraph=True)(q, records, indices)
    for a, b in zip(eager, compiled):
        assert torch.equal(a, b)


def test_opcheck_passes():
    q, cache, indices = problem(topk=100, heads=16, q_tokens=2)
    indices[..., 7] = -1
    metadata = vexel_mla.get_mla_metadata(torch.full((2,), 100, dtype=torch.int32), 16, 1)
    ns = getattr(torch.ops, vexel_mla.namespace)
    for kv_cache in (cache, records_of(cache)):
        torch.library.opcheck(
            ns.mla_decode_sparse, (q, kv_cache, indices), {"softmax_scale": SCALE}
        )
        out = torch.empty(1, 2, 16, DV, dtype=q.dtype)
        lse = torch.empty(1, 16, 2)
        torch.library.opcheck(
            ns.mla_decode_sparse_out,
            (q, kv_cache, indices, *metadata, out, lse),
            {"softmax_scale": SCALE},
        )


def argument_cases():
    q, cache, indices = problem(topk=50)
    records = records_of(cache)
    meta = vexel_mla.get_mla_metadata(torch.full((1,), 50, dtype=torch.int32, device=DEV), 16, 1)
    many = torch.zeros(4096, 1, 1, D, dtype=torch.bfloat16, device=DEV)
    return [
        # name, arguments of mla_decode_sparse, message
        (
            "int64 indices",
            dict(indices=indices.long()),
            "indices must be an int32 tensor of shape "
            "(batch, q_tokens, topk) = (1, 1, topk) with 1 <= topk <= 2147483584 and a contiguous "
            "last dimension, got Long of shape [1, 1, 50]",
        ),
        (
            "indices of another batch",
            dict(indices=indices.expand(2, 1, 50)),
            "indices must be an "
            "int32 tensor of shape (batch, q_tokens, topk) = (1, 1, topk) with 1 <= topk <= "
            "2147483584 and a contiguous last dimension, got Int of shape [2, 1, 50]",
        ),
        (
            "empty lists",
            dict(indices=indices[..., :0]),
            "indices must be an int32 tensor of shape "
            "(batch, q_tokens, topk) = (1, 1, topk) with 1 <= topk <= 2147483584 and a contiguous "
            "last dimension, got Int of shape [1, 1, 0]",
        ),
        (
            "strided lists",
            dict(indices=indices[..., ::2]),
            "indices must be an int32 tensor of "
            "shape (batch, q_tokens, topk) = (1, 1, topk) with 1 <= topk <= 2147483584 and a "
            "contiguous last dimension, got Int of shape [1, 1, 25]",
        ),
        (
            "float8 cache of 576 channels",
            dict(kv_cache=cache.to(torch.float8_e4m3fn)),
            "kv_cache must be a cache of q's dtype (BFloat16) of shape (pages, 64, 1, 576), or an FP8 "
            "record cache, uint8 or float8_e4m3fn of shape (pages, 64, 1, 656); got Float8_e4m3fn of "
            "shape [40, 64, 1, 576]",
        ),
        (
            "records of another size",
            dict(kv_cache=records[..., :640]),
            "kv_cache must be a cache of q's dtype (BFloat16) of shape (pages, 64, 1, 576), or an FP8 "
            "record cache, uint8 or float8_e4m3fn of shape (pages, 64, 1, 656); got Byte of shape "
            "[40, 64, 1, 640]",
        ),
        (
            "cache of the other 16-bit type",
            dict(kv_cache=cache.half()),
            "kv_cache must be a cache of q's dtype (BFloat16) of shape (pages, 64, 1, 576), or an FP8 "
            "record cache, uint8 or float8_e4m3fn of shape (pages, 64, 1, 656); got Half of shape "
            "[40, 64, 1, 576]",
        ),
        (
            "two cache heads",
            dict(kv_cache=cache.expand(40, 64, 2, D)),
            "kv_cache must be a cache of q's dtype (BFloat16) of shape (pages, 64, 1, 576), or an FP8 "
            "record cache, uint8 or float8_e4m3fn of shape (pages, 64, 1, 656); got BFloat16 of shape "
            "[40, 64, 2, 576]",
        ),
        (
            "records 8 bytes apart from 16",
            dict(kv_cache=torch.zeros(40, 64, 1, 664, dtype=torch.uint8, device=DEV)[..., :656]),
            "kv_cache of FP8 records (uint8) must start at a 16-byte boundary with strides that "
            "are multiples of 16 bytes, got strides [42496, 664, 664, 1]",
        ),
        (
            "records with an fp16 query",
            dict(q=q.half(), kv_cache=records),
            "an FP8 record cache holds bf16 rotary channels and is read with a bfloat16 q, got Half",
        ),
        ("float32 query", dict(q=q.float()), "Unsupported tensor dtype for query"),
        (
            "query without heads",
            dict(q=q[:, :, :0]),
            "q must have shape (batch, q_tokens, heads, "
            "576) with 1 to 2147483584 heads, got [1, 1, 0, 576]",
        ),
        (
            "query of 512 channels",
            dict(q=q[..., :512]),
            "q must have shape (batch, q_tokens, heads, "
            "576) with 1 to 2147483584 heads, got [1, 1, 16, 512]",
        ),
        (
            "more query tokens than one call schedules",
            dict(q=many, indices=torch.zeros(4096, 1, 1, dtype=torch.int32, device=DEV)),
            "a sparse decode takes 1 to 4095 query tokens (batch x q_tokens), got 4096 x 1",
        ),
        (
            "num_splits of another batch",
            dict(tile_scheduler_metadata=meta[0], num_splits=meta[1].repeat(2)),
            "num_splits must have shape (batch x q_tokens + 1) = (2), got [4]",
        ),
        (
            "metadata without num_splits",
            dict(tile_scheduler_metadata=meta[0]),
            "tile_scheduler_metadata and num_splits are passed together or not at all",
        ),
        (
            "float metadata",
            dict(tile_scheduler_metadata=meta[0].float(), num_splits=meta[1]),
            "tile_scheduler_metadata must have dtype int32",
        ),
        (
            "softmax scale 0",
            dict(softmax_scale=0.0),
            "softmax_scale must be a positive finite number, got 0",
        ),
        (
            "out of another shape",
            dict(out=torch.empty(1, 1, 16, 576, dtype=torch.bfloat16)),
            "out must be a tensor of shape [1, 1, 16, 512], dtype BFloat16, on cpu, with a "
            "contiguous last dimension; got shape [1, 1, 16, 576], dtype BFloat16, on cpu, last "
            "dimension contiguous",
        ),
        (
            "out over the cache",
            dict(out=cache.view(-1)[: 16 * DV].view(1, 1, 16, DV)),
            "out shares memory with kv_cache: a buffer the call writes may overlap no input and no "
            "other buffer",
        ),
        (
            "cache on the meta device",
            dict(kv_cache=cache.to("meta")),
            "kv_cache must be on cpu, got meta",
        ),
    ], (q, cache, indices)


ARGUMENT_CASES, _ = argument_cases()


@pytest.mark.parametrize("mode", ["real", "fake"])
@pytest.mark.parametrize("index", range(len(ARGUMENT_CASES)), ids=[c[0] for c in ARGUMENT_CASES])
def test_argument_errors(index, mode):
    if vexel_mla.backend != "emulator":
        pytest.skip("the texts name the emulated device's tensors")
    cases, (q, cache, indices) = argument_cases()
    name, changes, message = cases[index]
    args = {**dict(q=q, kv_cache=cache, indices=indices, softmax_scale=SCALE), **changes}
    if mode == "fake":
        if name == "cache on the meta device":
            pytest.skip("traced, every tensor is a meta tensor")
        if name.startswith("out "):
            pytest.skip("a buffer is checked where the call runs")
        from torch._subclasses.fake_tensor import FakeTensorMode

        with FakeTensorMode(allow_non_fake_inputs=True) as fake_mode:
            args = {
                k: fake_mode.from_tensor(v) if isinstance(v, torch.Tensor) else v
                for k, v in args.items()
            }
            with pytest.raises(RuntimeError) as error:
                vexel_mla.mla_decode_sparse(**args)
    else:
        with pytest.raises(RuntimeError) as error:
            vexel_mla.mla_decode_sparse(**args)
    assert str(error.value).splitlines()[0] == message
    vexel_mla.synchronize()  # nothing was enqueued that could fail


SLOT_REPORT = (
    r"Device check failed \(vexel_mla/check_kernel\.h:\d+\): slot outside the cache: "
    r"query token {token}, column {column}, value {value}"
)


BAD_SLOTS = [
    # name, edit of the lists of problem(batch=2, topk=100), reported token, column and value
    ("slot at the cache's end", "ix[1, 0, 37] = pages * 64", 1, 37, 40 * PAGE),
    ("slots below -1", "ix[0, 0, 5] = -2; ix[0, 0, 9] = -7", 0, 5, -2),
    ("two bad rows of a slice: the lower", "ix[0, 0, 70] = -9; ix[0, 0, 66] = 2**30", 0, 66, 2**30),
]


@pytest.mark.parametrize("name,edit,token,column,value", BAD_SLOTS, ids=[c[0] for c in BAD_SLOTS])
def test_a_slot_outside_the_cache_is_a_device_check(name, edit, token, column, value):
    if vexel_mla.backend != "emulator":
        pytest.skip("the failure poisons the device for the rest of the process")
    lines = run_to_device_failure(
        f"""
        import sys
        sys.path.insert(0, {TESTS!r})
        import vexel_mla
        from test_sparse_decode import problem, records_of
        q, cache, ix = problem(batch=2, topk=100)
        pages = cache.shape[0]
        {edit}
        vexel_mla.mla_decode_sparse(q, records_of(cache), ix, softmax_scale=0.1)
        """,
        {"VEXEL_EMU_SM_COUNT": "132"},
    )
    expected = SLOT_REPORT.format(token=token, column=column, value=value)
    reports = [line for line in lines if line.startswith("Device check failed")]
    assert reports and all(re.fullmatch(expected, line) for line in reports), lines
