"""pack_fp8_records and unpack_fp8_records: a cache through its FP8 records and back, within the
rounding of float8_e4m3fn codes and exactly where the codes hold the values, and their argument
errors. write_kv_cache's record rows are checked against pack_fp8_records in
test_write_kv_cache.py."""

import pytest
import torch

import vexel_mla

D = vexel_mla.config.head_size
PAGE = vexel_mla.config.page_size
GROUP = vexel_mla.config.record_group_size
LATENT = vexel_mla.config.record_scale_offset  # one code byte per latent channel
RECORD = vexel_mla.config.record_bytes
DTYPES = pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16], ids=["bf16", "fp16"])


def groups(t):
    """The latent channels of each row as (..., groups, group size)."""
    return t[..., :LATENT].unflatten(-1, (-1, GROUP))


@DTYPES
@pytest.mark.parametrize("unpacked", [torch.float32, torch.float64])
def test_round_trip_is_within_the_rounding_of_the_codes(dtype, unpacked):
    g = torch.Generator().manual_seed(0)
    # Groups of every magnitude the dtype holds, with values far below their group's largest.
    cache = torch.randn(3, PAGE, 2, D, generator=g) * torch.logspace(-6, 3, 3 * PAGE * 2)[
        torch.randperm(3 * PAGE * 2, generator=g)
    ].view(3, PAGE, 2, 1)
    cache[..., 3] *= 1e-4
    cache = cache.to(dtype)
    device = vexel_mla.device
    back = vexel_mla.unpack_fp8_records(vexel_mla.pack_fp8_records(cache.to(device)), unpacked)
    assert back.dtype == unpacked and back.shape == cache.shape
    x, y = cache.double(), back.cpu().double()
    # Half a step of the codes: 2^-4 of a normal code, 2^-10 of the scale below them; with
    # room for the float32 quotient and product.
    scale = groups(x).abs().amax(-1, keepdim=True) / 448
    bound = (2**-4 * groups(x).abs() + 2**-10 * scale) * (1 + 2**-20)
    assert bool(((groups(y) - groups(x)).abs() <= bound).all())
    assert torch.equal(y[..., LATENT:], x[..., LATENT:].to(torch.bfloat16).double())


@DTYPES
def test_round_trip_is_exact_for_codes_times_a_power_of_two(dtype):
    g = torch.Generator().manual_seed(1)
    finite = torch.arange(256, dtype=torch.int32).to(torch.uint8)
    finite = finite[(finite & 0x7F) != 0x7F].view(torch.float8_e4m3fn).float()
    cache = finite[torch.randint(len(finite), (2, PAGE, 1, D), generator=g)]
    # Each group's largest magnitude 448 * 2^k makes its scale 2^k (k = -8, -4, 0, ...); the
    # last group is zeros.
    cache[..., 0:LATENT:GROUP] = 448.0
    cache[..., GROUP] = -448.0
    powers = 2.0 ** (4 * torch.arange(LATENT // GROUP) - 8.0)
    powers[-1] = 0.0
    cache[..., :LATENT] *= powers.repeat_interleave(GROUP)
    cache = cache.to(dtype)
    device = vexel_mla.device
    records = vexel_mla.pack_fp8_records(cache.to(device))
    assert records.dtype == torch.uint8 and records.shape == (2, PAGE, 1, RECORD)
    for unpacked in (dtype, torch.float64):
        back = vexel_mla.unpack_fp8_records(records, unpacked).cpu()
        assert torch.equal(back, cache.to(unpacked))


def argument_cases():
    device = vexel_mla.device
    cache = torch.zeros(1, PAGE, 1, D, dtype=torch.bfloat16, device=device)
    records = torch.zeros(1, PAGE, 1, RECORD, dtype=torch.uint8, device=device)
    pack, unpack = vexel_mla.pack_fp8_records, vexel_mla.unpack_fp8_records
    return [
        # name, call, error, message
        (
            "pack float32",
            lambda: pack(cache.float()),
            TypeError,
            "pack_fp8_records: expected a tensor of dtype torch.bfloat16 or torch.float16, got "
            "torch.float32",
        ),
        (
            "pack records",
            lambda: pack(records),
            TypeError,
            "pack_fp8_records: expected a tensor of dtype torch.bfloat16 or torch.float16, got "
            "torch.uint8",
        ),
        (
            "pack rows of 512",
            lambda: pack(cache[..., :512]),
            ValueError,
            f"pack_fp8_records: expected shape (pages, {PAGE}, KV heads, {D}), got (1, 64, 1, 512)",
        ),
        (
            "pack pages of 32",
            lambda: pack(cache.view(2, 32, 1, D)),
            ValueError,
            f"pack_fp8_records: expected shape (pages, {PAGE}, KV heads, {D}), got (2, 32, 1, 576)",
        ),
        (
            "unpack int8",
            lambda: unpack(records.view(torch.int8), torch.bfloat16),
            TypeError,
            "unpack_fp8_records: expected a tensor of dtype torch.uint8, got torch.int8",
        ),
        (
            "unpack rows of 576",
            lambda: unpack(records[..., :D], torch.bfloat16),
            ValueError,
            f"unpack_fp8_records: expected shape (pages, {PAGE}, KV heads, {RECORD}), got "
            f"(1, 64, 1, {D})",
        ),
        (
            "unpack to int32",
            lambda: unpack(records, torch.int32),
            TypeError,
            "unpack_fp8_records: dtype must be torch.bfloat16 or torch.float16 or torch.float32 "
            "or torch.float64, got torch.int32",
        ),
    ]


CASE_NAMES = [c[0] for c in argument_cases()]


@pytest.mark.parametrize("index", range(len(CASE_NAMES)), ids=CASE_NAMES)
def test_argument_errors(index):
    _, call, error, message = argument_cases()[index]
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message
