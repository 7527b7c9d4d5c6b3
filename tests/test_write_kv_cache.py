"""write_kv_cache: rows scattered to their slots (16-bit copies, FP8 quantised as PyTorch casts,
FP8 records as pack_fp8_records makes them), rows given as their latent and rotary parts apart
written as the joined rows are, its argument errors in eager and shape-only calls, and slots
outside the cache on the device."""

import pytest
import torch

import vexel_mla

from conftest import run_to_device_failure

D = vexel_mla.config.head_size
PAGE = vexel_mla.config.page_size
RECORD = vexel_mla.config.record_bytes
GROUP = vexel_mla.config.record_group_size
LATENT = vexel_mla.config.record_scale_offset  # one code byte per latent channel
ROPE = D - LATENT
FP8 = torch.float8_e4m3fn


def expected_cache(cache, latent, slots, kv_scale=None):
    """The cache after the write, by indexing: every token with a slot replaces its rows."""
    flat = cache.cpu().clone().view(-1, cache.shape[2], D)
    keep = slots.cpu() >= 0
    rows = latent.cpu()[keep].float()
    if kv_scale is not None:
        rows = rows / kv_scale.cpu()
    flat[slots.cpu()[keep].long()] = rows.to(cache.dtype)
    return flat.view(cache.shape)


def same_bits(a, b):
    if a.dtype == FP8:
        a, b = a.view(torch.uint8), b.view(torch.uint8)
    return torch.equal(a.cpu(), b.cpu())


WRITE_CASES = [
    # name, cache dtype, latent dtype, KV heads, pages, slots, slot dtype
    (
        "bf16, int64 slots, padding",
        torch.bfloat16,
        torch.bfloat16,
        1,
        3,
        [5, -1, 130, 64],
        torch.int64,
    ),
    (
        "fp16, int32 slots, two heads",
        torch.float16,
        torch.float16,
        2,
        2,
        [127, 0, 63, -7],
        torch.int32,
    ),
    ("fp8 from bf16", FP8, torch.bfloat16, 1, 4, [255, 3, -1, 200, 64], torch.int64),
    ("fp8 from fp16, two heads", FP8, torch.float16, 2, 2, [1, 65, 127], torch.int32),
    ("no tokens", torch.bfloat16, torch.bfloat16, 1, 1, [], torch.int64),
]


@pytest.mark.parametrize(
    "name,cache_dtype,dtype,heads,pages,slots,slot_dtype",
    WRITE_CASES,
    ids=[c[0] for c in WRITE_CASES],
)
@pytest.mark.parametrize("strided", [False, True], ids=["dense", "strided"])
def test_rows_land_in_their_slots(
    name, cache_dtype, dtype, heads, pages, slots, slot_dtype, strided
):
    g = torch.Generator().manual_seed(len(slots))
    device = vexel_mla.device
    # Strided: the heads of a larger cache, and every other row of a larger latent.
    cache = (torch.randn(pages, PAGE, heads + strided, D, generator=g) * 4).to(cache_dtype)
    latent = (torch.randn(len(slots), heads * (1 + strided), D, generator=g) * 40).to(dtype)
    slot_mapping = torch.tensor(slots, dtype=slot_dtype)
    kv_scale = torch.tensor([0.3125]) if cache_dtype == FP8 else None
    whole = cache.to(device)
    written = whole[:, :, :heads]
    rows = latent.to(device)[:, :: 1 + strided]
    expected = expected_cache(written, rows, slot_mapping, kv_scale)
    vexel_mla.write_kv_cache(
        written,
        rows,
        slot_mapping.to(device),
        kv_scale=None if kv_scale is None else kv_scale.to(device),
    )
    vexel_mla.synchronize()
    assert same_bits(written, expected)
    if strided:  # the other head is untouched
        assert same_bits(whole[:, :, heads:], cache[:, :, heads:])


def test_fp8_codes_are_pytorchs_casts_bit_for_bit():
    # Every fp16 value, NaN and infinities included, divided by scales that put it at every
    # magnitude of the format: below its subnormals, across its binades and their ties, past 448.
    values = torch.arange(-(2**15), 2**15, dtype=torch.int32).to(torch.int16).view(torch.float16)
    latent = torch.cat([values, values.new_zeros(-len(values) % D)]).view(-1, 1, D)
    slots = torch.arange(latent.shape[0], dtype=torch.int64)
    cache = torch.zeros(-(-latent.shape[0] // PAGE), PAGE, 1, D, dtype=FP8)
    device = vexel_mla.device
    for scale in [1.0, 2.0**-10, 2.0**10, 3.0, 0.1, 1 / 3, 1e-30, 7e3, -1.5]:
        kv_scale = torch.tensor([scale], dtype=torch.float32)
        written = cache.to(device)
        vexel_mla.write_kv_cache(
            written, latent.to(device), slots.to(device), kv_scale=kv_scale.to(device)
        )
        vexel_mla.synchronize()
        expected = (latent.float() / kv_scale).to(FP8).view(torch.uint8)
        got = written.cpu().view(-1, 1, D)[: latent.shape[0]].view(torch.uint8)
        mismatch = (got != expected).nonzero()
        assert mismatch.numel() == 0, (scale, latent[tuple(mismatch[0])])


def record_rows(kind, tokens, heads, dtype, g):
    """Latent rows of `kind`: random, or with the values a group's scale must survive (zeros of
    either sign, NaNs and infinities, the dtype's subnormals, its largest values)."""
    rows = torch.randn(tokens, heads, D, generator=g) * 8
    last = slice(LATENT - GROUP, LATENT)  # the last group; the rotary channels follow it
    if kind == "zeros":  # a group of zeros, one of negative zeros, one of both
        rows[0, :, GROUP : 2 * GROUP] = 0.0
        rows[1, :, :GROUP] = -0.0
        rows[-1, :, last] = 0.0
        rows[-1, :, last][..., ::3] = -0.0
        rows[0, :, 10] = -0.0  # in a group that is not all zeros
    elif kind == "nan_inf":
        nan, inf = float("nan"), float("inf")
        rows[0, :, [5, GROUP + 7, LATENT + 8]] = torch.tensor([nan, inf, nan])
        rows[1, :, [2 * GROUP, 2 * GROUP + 1, LATENT, LATENT + 1]] = torch.tensor(
            [-nan, -inf, -nan, inf]
        )
        rows[2, :, [LATENT - 3, LATENT - 2, LATENT - 1]] = torch.tensor([inf, nan, -0.0])
    elif kind == "tiny":
        rows *= torch.finfo(dtype).tiny / 64
    elif kind == "huge":
        rows = (torch.rand(tokens, heads, D, generator=g) * 2 - 1) * torch.finfo(dtype).max
        rows[0, :, 0] = torch.finfo(dtype).max
    rows = rows.to(dtype)
    if kind == "nan_inf":  # NaNs with a payload, of both signs, in a group and a rotary channel
        inf_bits = int(torch.tensor(float("inf"), dtype=dtype).view(torch.int16))
        rows.view(torch.int16)[1, :, [20, D - 3]] = torch.tensor(
            [inf_bits + 1, inf_bits + 3 - 0x8000], dtype=torch.int16
        )
    return rows


RECORD_CASES = [
    # name, KV heads, pages, slots, slot dtype, what the rows hold
    ("random, int64 slots, padding", 1, 3, [5, -1, 130, 64], torch.int64, "random"),
    ("two heads, int32 slots", 2, 2, [127, 0, -3, 63], torch.int32, "random"),
    ("zero groups", 1, 2, [0, 1, 66], torch.int64, "zeros"),
    ("NaN and infinities", 2, 2, [3, 70, 9], torch.int32, "nan_inf"),
    ("subnormal values", 1, 2, [4, 65], torch.int64, "tiny"),
    ("largest values", 1, 1, [7, 8], torch.int64, "huge"),
]


@pytest.mark.parametrize(
    "name,heads,pages,slots,slot_dtype,kind", RECORD_CASES, ids=[c[0] for c in RECORD_CASES]
)
@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16], ids=["bf16", "fp16"])
@pytest.mark.parametrize("strided", [False, True], ids=["dense", "strided"])
def test_records_are_pack_fp8_records_bit_for_bit(
    name, heads, pages, slots, slot_dtype, kind, dtype, strided
):
    g = torch.Generator().manual_seed(len(slots))
    device = vexel_mla.device
    # Strided: the heads of a larger cache, and every other row of a larger latent. The bytes
    # of the rows not written are random, and must stay.
    before = torch.randint(0, 256, (pages, PAGE, heads + strided, RECORD), generator=g).to(
        torch.uint8
    )
    rows = record_rows(kind, len(slots), heads * (1 + strided), dtype, g)[:, :: 1 + strided]
    slot_mapping = torch.tensor(slots, dtype=slot_dtype)
    whole = before.to(device, copy=True)
    written = whole[:, :, :heads]
    vexel_mla.write_kv_cache(written, rows.to(device), slot_mapping.to(device))
    vexel_mla.synchronize()
    # The 16-bit cache that holds the written rows, packed, gives the written records.
    keep = slot_mapping[slot_mapping >= 0].long()
    cache = torch.zeros(pages * PAGE, heads, D, dtype=dtype)
    cache[keep] = rows[slot_mapping >= 0]
    packed = vexel_mla.pack_fp8_records(cache.view(pages, PAGE, heads, D).to(device)).cpu()
    expected = before[:, :, :heads].reshape(-1, heads, RECORD)
    expected[keep] = packed.view(-1, heads, RECORD)[keep]
    assert torch.equal(written.cpu(), expected.view(written.shape))
    if strided:  # the other head is untouched
        assert torch.equal(whole[:, :, heads:].cpu(), before[:, :, heads:])


def split_rows(layout, tokens, heads, dtype, g):
    """The joined rows (tokens, heads, 576) on the device, with NaNs, infinities and signed zeros
    in both parts, and their latent and rotary parts in `layout`: dense, of two dimensions (one
    head), or views with strides of their own, as an engine's projection output and normed latent
    are."""
    joined = record_rows("nan_inf", tokens, heads, dtype, g).to(vexel_mla.device)
    if layout == "dense":
        return joined, joined[..., :LATENT].clone(), joined[..., LATENT:].clone()
    if layout == "two dimensions":
        return joined, joined[:, 0, :LATENT].clone(), joined[:, 0, LATENT:].clone()
    if layout == "two-dimensional views of one row":  # the joined row itself, split
        return joined, joined[:, 0, :LATENT], joined[:, 0, LATENT:]
    if layout == "three-dimensional latent, two-dimensional rope":
        return joined, joined[..., :LATENT].clone(), joined[:, 0, LATENT:].clone()
    # Strided: every other token of a latent whose heads are 8 channels apart, and a rotary part
    # 16 bytes into rows of 72 channels, every other head.
    latent = joined.new_zeros(2 * tokens, heads, LATENT + 8)[::2, :, 8:]
    rope = joined.new_zeros(tokens, 2 * heads, ROPE + 8)[:, ::2, 8:]
    latent.copy_(joined[..., :LATENT])
    rope.copy_(joined[..., LATENT:])
    return joined, latent, rope


SPLIT_LAYOUTS = [
    # layout, KV heads, slot dtype
    ("dense", 2, torch.int64),
    ("two dimensions", 1, torch.int32),
    ("two-dimensional views of one row", 1, torch.int64),
    ("three-dimensional latent, two-dimensional rope", 1, torch.int32),
    ("strided", 2, torch.int64),
]
# The cache kinds and the bytes of a row: a 16-bit cache of the rows' dtype, an FP8 one, a
# record one.
CACHE_KINDS = {"16-bit": 2 * D, "fp8": D, "records": RECORD}


@pytest.mark.parametrize(
    "layout,heads,slot_dtype", SPLIT_LAYOUTS, ids=[c[0] for c in SPLIT_LAYOUTS]
)
@pytest.mark.parametrize("kind", list(CACHE_KINDS))
@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16], ids=["bf16", "fp16"])
def test_rope_apart_writes_what_the_joined_rows_write(layout, heads, slot_dtype, kind, dtype):
    g = torch.Generator().manual_seed(heads)
    device = vexel_mla.device
    slots = torch.tensor([130, -1, 5, 64, 191], dtype=slot_dtype, device=device)
    joined, latent, rope = split_rows(layout, len(slots), heads, dtype, g)
    # Random bytes, which the rows not written keep.
    pages = 3
    before = torch.randint(0, 256, (pages, PAGE, heads, CACHE_KINDS[kind]), generator=g)
    before = before.to(torch.uint8)
    if kind != "records":
        before = before.view(FP8 if kind == "fp8" else dtype)
    kv_scale = torch.tensor([0.3125], device=device) if kind == "fp8" else None
    caches = []
    for rows, rotary in ((joined, None), (latent, rope)):
        caches.append(before.to(device, copy=True))
        vexel_mla.write_kv_cache(caches[-1], rows, slots, kv_scale=kv_scale, rope=rotary)
    vexel_mla.synchronize()
    from_joined, from_parts = (c.cpu().view(torch.uint8) for c in caches)
    assert torch.equal(from_parts, from_joined)
    assert not torch.equal(from_joined, before.view(torch.uint8))


def argument_cases():
    device = vexel_mla.device
    cache = torch.zeros(2, PAGE, 1, D, dtype=torch.bfloat16, device=device)
    latent = torch.zeros(3, 1, D, dtype=torch.bfloat16, device=device)
    slots = torch.tensor([0, 1, 2], device=device)
    fp8 = torch.zeros(2, PAGE, 1, D, dtype=FP8, device=device)
    records = torch.zeros(2, PAGE, 1, RECORD, dtype=torch.uint8, device=device)
    scale = torch.ones(1, device=device)
    part = torch.zeros(3, 1, LATENT, dtype=torch.bfloat16, device=device)
    rope = torch.zeros(3, 1, ROPE, dtype=torch.bfloat16, device=device)
    two_heads = torch.zeros(2, PAGE, 2, D, dtype=torch.bfloat16, device=device)
    return [
        # name, kv_cache, new_latent, slot_mapping, kv_scale, rope, message
        (
            "another fp8 format",
            cache.to(torch.float8_e5m2),
            latent,
            slots,
            None,
            None,
            "only float8_e4m3fn caches are supported",
        ),
        (
            "float32 cache",
            cache.float(),
            latent,
            slots,
            None,
            None,
            "kv_cache must be bfloat16, float16 or float8_e4m3fn, got Float",
        ),
        (
            "float32 latent",
            fp8,
            latent.float(),
            slots,
            scale,
            None,
            "new_latent must be bfloat16 or float16, got Float",
        ),
        (
            "dtypes differ",
            cache,
            latent.half(),
            slots,
            None,
            None,
            "new_latent must have the dtype of the 16-bit kv_cache (BFloat16), got Half",
        ),
        (
            "fp8 without scale",
            fp8,
            latent,
            slots,
            None,
            None,
            "a float8_e4m3fn kv_cache needs kv_scale, the float32 scale of its values",
        ),
        (
            "scale for a 16-bit cache",
            cache,
            latent,
            slots,
            scale,
            None,
            "kv_scale goes with a float8_e4m3fn kv_cache, got a BFloat16 one",
        ),
        (
            "scale of two elements",
            fp8,
            latent,
            slots,
            torch.ones(2, device=device),
            None,
            "kv_scale must be a float32 tensor of one element, got Float of shape [2]",
        ),
        (
            "float64 scale",
            fp8,
            latent,
            slots,
            scale.double(),
            None,
            "kv_scale must be a float32 tensor of one element, got Double of shape [1]",
        ),
        (
            "float slots",
            cache,
            latent,
            slots.float(),
            None,
            None,
            "slot_mapping must be a contiguous int64 or int32 tensor of shape (tokens,), got Float [3]",
        ),
        (
            "slots of two dimensions",
            cache,
            latent,
            slots[None],
            None,
            None,
            "slot_mapping must be a contiguous int64 or int32 tensor of shape (tokens,), got Long [1, 3]",
        ),
        (
            "strided slots",
            cache,
            latent,
            torch.arange(6, device=device)[::2],
            None,
            None,
            "slot_mapping must be a contiguous int64 or int32 tensor of shape (tokens,), got Long [3]",
        ),
        (
            "pages of 32 tokens",
            cache.view(4, 32, 1, D),
            latent,
            slots,
            None,
            None,
            "kv_cache must have shape (pages, 64, KV heads, 576), got [4, 32, 1, 576]",
        ),
        (
            "rows of 512",
            cache[..., :512],
            latent[..., :512],
            slots,
            None,
            None,
            "kv_cache must have shape (pages, 64, KV heads, 576), got [2, 64, 1, 512]",
        ),
        (
            "tokens differ",
            cache,
            latent[:2],
            slots,
            None,
            None,
            "new_latent must have shape (tokens, KV heads, 576) = (3, 1, 576) after slot_mapping and "
            "kv_cache, got [2, 1, 576]",
        ),
        (
            "heads differ",
            cache,
            latent.expand(3, 2, D),
            slots,
            None,
            None,
            "new_latent must have shape (tokens, KV heads, 576) = (3, 1, 576) after slot_mapping and "
            "kv_cache, got [3, 2, 576]",
        ),
        (
            "uint8 cache of 576 channels",
            cache.view(torch.uint8)[..., :D],
            latent,
            slots,
            None,
            None,
            f"kv_cache of FP8 records (uint8) must have shape (pages, 64, KV heads, {RECORD}), "
            "got shape [2, 64, 1, 576]",
        ),
        (
            "records in pages of 32 tokens",
            records.view(4, 32, 1, RECORD),
            latent,
            slots,
            None,
            None,
            f"kv_cache of FP8 records (uint8) must have shape (pages, 64, KV heads, {RECORD}), "
            f"got shape [4, 32, 1, {RECORD}]",
        ),
        (
            "records of two dimensions",
            records[:, 0, 0],
            latent,
            slots,
            None,
            None,
            f"kv_cache of FP8 records (uint8) must have shape (pages, 64, KV heads, {RECORD}), "
            f"got shape [2, {RECORD}]",
        ),
        (
            "records with a scale",
            records,
            latent,
            slots,
            scale,
            None,
            "kv_scale goes with a float8_e4m3fn kv_cache; a kv_cache of FP8 records (uint8) "
            "holds its own scales",
        ),
        (
            "records from float32 rows",
            records,
            latent.float(),
            slots,
            None,
            None,
            "new_latent must be bfloat16 or float16, got Float",
        ),
        (
            "records from rows of record size",
            records,
            torch.zeros(3, 1, RECORD, dtype=torch.bfloat16, device=device),
            slots,
            None,
            None,
            "new_latent must have shape (tokens, KV heads, 576) = (3, 1, 576) after "
            f"slot_mapping and kv_cache, got [3, 1, {RECORD}]",
        ),
        (
            "records 8 bytes apart from 16",
            torch.zeros(2, PAGE, 1, RECORD + 8, dtype=torch.uint8, device=device)[..., :RECORD],
            latent,
            slots,
            None,
            None,
            "kv_cache of FP8 records (uint8) must start at a 16-byte boundary with strides "
            f"that are multiples of 16 bytes, got strides [{PAGE * (RECORD + 8)}, {RECORD + 8}, "
            f"{RECORD + 8}, 1]",
        ),
        (
            "records misaligned",
            torch.zeros(2 * PAGE * RECORD + 8, dtype=torch.uint8, device=device)[
                8 : 8 + 2 * PAGE * RECORD
            ].view(2, PAGE, 1, RECORD),
            latent,
            slots,
            None,
            None,
            "kv_cache of FP8 records (uint8) must start at a 16-byte boundary with strides "
            f"that are multiples of 16 bytes, got strides [{PAGE * RECORD}, {RECORD}, {RECORD}, 1]",
        ),
        (
            "latent last dim strided",
            cache,
            torch.cat([latent, latent], -1)[..., ::2],
            slots,
            None,
            None,
            "Input tensor must have contiguous last dimension",
        ),
        (
            "latent misaligned",
            cache,
            torch.zeros(3 * D + 8, dtype=torch.bfloat16, device=device)[4 : 4 + 3 * D].view(
                3, 1, D
            ),
            slots,
            None,
            None,
            "new_latent must start at a 16-byte boundary with strides that are multiples of 8 elements",
        ),
        (
            "expanded cache",
            cache[:, :1].expand(2, PAGE, 1, D),
            latent,
            slots,
            None,
            None,
            "unsupported operation: more than one element of the written-to tensor refers to a "
            "single memory location. Please clone() the tensor before performing the operation.",
        ),
        (
            "slots on the meta device",
            cache,
            latent,
            slots.to("meta"),
            None,
            None,
            f"slot_mapping must be on {device.type}, got meta",
        ),
        (
            "rope with a latent of 576 channels",
            cache,
            latent,
            slots,
            None,
            rope,
            "new_latent with rope must have shape (tokens, KV heads, 512) = (3, 1, 512), or "
            "(tokens, 512) for one KV head, after slot_mapping and kv_cache, got [3, 1, 576]",
        ),
        (
            "rope of 32 channels",
            cache,
            part,
            slots,
            None,
            rope[..., :32],
            "rope must have shape (tokens, KV heads, 64) = (3, 1, 64), or (tokens, 64) for one KV "
            "head, after slot_mapping and kv_cache, got [3, 1, 32]",
        ),
        (
            "rope of the joined row's 576 channels",
            records,
            part,
            slots,
            None,
            latent,
            "rope must have shape (tokens, KV heads, 64) = (3, 1, 64), or (tokens, 64) for one KV "
            "head, after slot_mapping and kv_cache, got [3, 1, 576]",
        ),
        (
            "rope of another dtype",
            cache,
            part,
            slots,
            None,
            rope.half(),
            "rope must have the dtype of new_latent (BFloat16), got Half",
        ),
        (
            "rope of float32 into an fp8 cache",
            fp8,
            part.half(),
            slots,
            scale,
            rope.float(),
            "rope must have the dtype of new_latent (Half), got Float",
        ),
        (
            "rope on the meta device",
            cache,
            part,
            slots,
            None,
            rope.to("meta"),
            f"rope must be on {device.type}, got meta",
        ),
        (
            "rope tokens differ",
            cache,
            part,
            slots,
            None,
            rope[:2],
            "rope must have shape (tokens, KV heads, 64) = (3, 1, 64), or (tokens, 64) for one KV "
            "head, after slot_mapping and kv_cache, got [2, 1, 64]",
        ),
        (
            "latent part tokens differ",
            cache,
            part[:2, 0],
            slots,
            None,
            rope[:, 0],
            "new_latent with rope must have shape (tokens, KV heads, 512) = (3, 1, 512), or "
            "(tokens, 512) for one KV head, after slot_mapping and kv_cache, got [2, 512]",
        ),
        (
            "rope heads differ",
            cache,
            part,
            slots,
            None,
            rope.expand(3, 2, ROPE),
            "rope must have shape (tokens, KV heads, 64) = (3, 1, 64), or (tokens, 64) for one KV "
            "head, after slot_mapping and kv_cache, got [3, 2, 64]",
        ),
        (
            "two-dimensional latent part for two heads",
            two_heads,
            part[:, 0],
            slots,
            None,
            rope.expand(3, 2, ROPE),
            "new_latent with rope must have shape (tokens, KV heads, 512) = (3, 2, 512), or "
            "(tokens, 512) for one KV head, after slot_mapping and kv_cache, got [3, 512]",
        ),
        (
            "two-dimensional rope for two heads",
            two_heads,
            part.expand(3, 2, LATENT),
            slots,
            None,
            rope[:, 0],
            "rope must have shape (tokens, KV heads, 64) = (3, 2, 64), or (tokens, 64) for one KV "
            "head, after slot_mapping and kv_cache, got [3, 64]",
        ),
        (
            "rope last dim strided",
            cache,
            part,
            slots,
            None,
            torch.cat([rope, rope], -1)[..., ::2],
            "Input tensor must have contiguous last dimension",
        ),
        (
            "rope misaligned",
            cache,
            part,
            slots,
            None,
            torch.zeros(3 * ROPE + 8, dtype=torch.bfloat16, device=device)[4 : 4 + 3 * ROPE].view(
                3, 1, ROPE
            ),
            "rope must start at a 16-byte boundary with strides that are multiples of 8 elements",
        ),
        (
            "rope rows 4 elements apart from 8",
            records,
            part[:, 0],
            slots,
            None,
            torch.zeros(3, ROPE + 4, dtype=torch.bfloat16, device=device)[:, :ROPE],
            "rope must start at a 16-byte boundary with strides that are multiples of 8 elements",
        ),
        # Memory ranges, which only a call on real tensors has.
        (
            "rows inside the cache",
            cache,
            cache.view(-1, 1, D)[:3],
            slots,
            None,
            None,
            "kv_cache shares memory with new_latent: a buffer the call writes may overlap no input "
            "and no other buffer",
        ),
        (
            "rope inside the cache",
            cache,
            part,
            slots,
            None,
            cache.view(-1)[: 3 * ROPE].view(3, 1, ROPE),
            "kv_cache shares memory with rope: a buffer the call writes may overlap no input and "
            "no other buffer",
        ),
    ]


# Cases whose fault only a call on real tensors can see.
REAL_ONLY = {
    "slots on the meta device",
    "rows inside the cache",
    "rope on the meta device",
    "rope inside the cache",
}
CASE_NAMES = [c[0] for c in argument_cases()]


@pytest.mark.parametrize("mode", ["real", "fake"])
@pytest.mark.parametrize("index", range(len(CASE_NAMES)), ids=CASE_NAMES)
def test_argument_errors(index, mode):
    name, cache, latent, slots, scale, rope, message = argument_cases()[index]
    if mode == "fake" and name in REAL_ONLY:
        pytest.skip("traced, the tensors are all fake and hold no memory")
    before = cache.clone() if cache.device.type != "meta" else None
    with pytest.raises(RuntimeError) as error:
        if mode == "real":
            vexel_mla.write_kv_cache(cache, latent, slots, kv_scale=scale, rope=rope)
        else:
            from torch._subclasses.fake_tensor import FakeTensorMode

            with FakeTensorMode(allow_non_fake_inputs=True) as fake_mode:
                fake = [
                    fake_mode.from_tensor(t) if t is not None and t.device.type != "meta" else t
                    for t in (cache, latent, slots, scale, rope)
                ]
                vexel_mla.write_kv_cache(*fake[:3], kv_scale=fake[3], rope=fake[4])
    assert str(error.value).splitlines()[0] == message
    vexel_mla.synchronize()
    if before is not None:
        assert same_bits(cache, before)


# The report carries the whole 64-bit slot, however far outside the cache it is.
@pytest.mark.parametrize("slot", [128, 2**31, 2**40, 2**63 - 1])
@pytest.mark.parametrize(
    "row,cache_dtype", [(D, "bfloat16"), (RECORD, "uint8")], ids=["16-bit", "records"]
)
def test_slot_outside_the_cache_stops_the_write_on_the_device(slot, row, cache_dtype):
    lines = run_to_device_failure(
        f"""
        import torch, vexel_mla
        cache = torch.zeros(2, 64, 1, {row}, dtype=torch.{cache_dtype}, device=vexel_mla.device)
        latent = torch.ones(3, 1, 576, dtype=torch.bfloat16, device=vexel_mla.device)
        slots = torch.tensor([3, {slot}, -1], device=vexel_mla.device)
        vexel_mla.write_kv_cache(cache, latent, slots)
        """
    )
    report = next(line for line in lines if line.startswith("Device check failed"))
    assert report.startswith("Device check failed (vexel_mla/write_kv_cache_kernel.h:")
    assert report.endswith(f"slot outside the cache: token 1, value {slot}")


@pytest.mark.skipif(
    vexel_mla.backend != "cuda", reason="the emulated device's memory is the host's"
)
@pytest.mark.parametrize("moved", ["new_latent", "slot_mapping", "kv_scale", "rope"])
def test_tensors_off_the_cache_device(moved):
    # Shape-only calls see every tensor on the meta device, so this is an eager check only.
    args = dict(
        kv_cache=torch.zeros(1, PAGE, 1, D, dtype=FP8, device="cuda"),
        new_latent=torch.zeros(1, 1, D, dtype=torch.bfloat16, device="cuda"),
        slot_mapping=torch.zeros(1, dtype=torch.int64, device="cuda"),
        kv_scale=torch.ones(1, device="cuda"),
    )
    if moved == "rope":
        args["new_latent"] = args["new_latent"][..., :LATENT]
        args["rope"] = torch.zeros(1, 1, ROPE, dtype=torch.bfloat16, device="cuda")
    args[moved] = args[moved].cpu()
    with pytest.raises(RuntimeError) as error:
        vexel_mla.write_kv_cache(**args)
    assert (
        str(error.value).splitlines()[0]
        == f"{moved} must be on kv_cache's device (cuda:0), got cpu"
    )


@pytest.mark.parametrize("records", [False, True], ids=["16-bit", "records"])
def test_a_cache_of_three_dimensions_is_one_cache_head(records):
    # (pages, 64, channels), as engines hold the latent cache.
    device = vexel_mla.device
    row, dtype = (RECORD, torch.uint8) if records else (D, torch.bfloat16)
    cache = torch.zeros(2, PAGE, row, dtype=dtype, device=device)
    latent = torch.randn(3, 1, D, generator=torch.Generator().manual_seed(0))
    latent = latent.to(torch.bfloat16).to(device)
    slots = torch.tensor([5, 64, 127], device=device)
    vexel_mla.write_kv_cache(cache, latent, slots)
    expected = torch.zeros(2, PAGE, 1, row, dtype=dtype, device=device)
    vexel_mla.write_kv_cache(expected, latent, slots)
    vexel_mla.synchronize()
    assert same_bits(cache, expected[:, :, 0])
