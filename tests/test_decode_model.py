"""The decode cycle model on small synthetic kernels: which pass of each warpgroup's loop it
takes as the steady one, the shared-memory bytes and MMAs it counts there, the bound it picks,
the scheduler it replays and the records it prints. The kernels are cuobjdump-like listings
written here, so no disassembler is needed. An instruction without scheduling controls takes
one issue cycle; a filler may carry a stall of several."""

import importlib
import json
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parents[1] / "tools"))
dm = importlib.import_module("decode_model")
sr = importlib.import_module("sass_report")

SCORE_RS = "HGMMA.64x32x16.F32.BF16 R152, R24, gdesc[UR8], R152"
SCORE_SS = "HGMMA.64x32x16.F32.BF16 R152, gdesc[UR8], R152"
VALUE_192 = "HGMMA.64x192x16.F32.BF16 R24, R200, gdesc[UR12].tnspB, R24"
VALUE_256 = "HGMMA.64x256x16.F32.BF16 R24, R200, gdesc[UR14].tnspB, R24"
VALUE_64 = "HGMMA.64x64x16.F32.BF16 R152, R200, gdesc[UR16].tnspB, R152"


def softmax_loop(stall: int = 1) -> list:
    """Warpgroup 0, one 32-token slice a pass: scores (two k-steps with A in registers, two from
    shared memory), the masking of a partial slice, the softmax, the exchange, values over 192
    columns."""
    return [
        "BAR.SYNC.DEFER_BLOCKING R2, 0x100",
        "WARPGROUP.ARRIVE",
        SCORE_RS,
        SCORE_RS,
        SCORE_SS,
        SCORE_SS + ", gsb0",
        "WARPGROUP.DEPBAR.LE gsb0, 0x1",
        "@P1 BRA {unmasked}",
        *["FSEL R152, R152, -INF, P2"] * 4,
        "unmasked:",
        *[("FMUL R152, R152, R3", stall)] * 20,
        "STS.64 [R5+0x3000], R8",
        "STS [R5+0x3400], R9",
        "BAR.ARV R3, 0x100",
        "WARPGROUP.ARRIVE",
        VALUE_192,
        VALUE_192 + ", gsb0",
        "WARPGROUP.DEPBAR.LE gsb0, 0x1",
    ]


# Warpgroup 1's value product over the other 320 columns, after the exchange's loads.
VALUES = [
    "BAR.SYNC.DEFER_BLOCKING R9, 0x100",
    "LDS.64 R200, [R8+0x3000]",
    "LDS R202, [R8+0x3400]",
    "WARPGROUP.ARRIVE",
    VALUE_256,
    VALUE_256,
    VALUE_64,
    VALUE_64 + ", gsb0",
    "WARPGROUP.DEPBAR.LE gsb0, 0x0",
]

# An FP8 slice: the codes to registers, converted, stored into the tile once its buffer is free.
CODES = [
    "BAR.SYNC.DEFER_BLOCKING 0xa, 0x100",
    "LDG.E.128 R40, desc[UR4][R10.64]",
    "F2FP.BF16.F32.PACK_AB R44, R40, R41",
    "PRMT R45, R40, 0x7604, R41",
    "LOP3.LUT R46, R40, 0xff00ff, RZ, 0xc0, !PT",
    "STS.128 [R7+0x100], R44",
    "STS.128 [R7+0x900], R44",
]
# Once a page: the next page's index, checked against the cache.
PAGE_INDEX = [
    "LDG.E R11, desc[UR4][R12.64]",
    "ISETP.GE.U32.AND P3, PT, R11, UR5, PT",
    "@!P3 BRA {loaded}",
]
# A violation: the record claimed, the failing value written.
FAILURE = [
    "LDC.64 R20, c[0x0][0x308]",
    "ATOMG.E.CAS.STRONG.GPU PT, R21, [R20], R22, R23",
    "STG.E desc[UR4][R20.64+0x4], R11",
]


def fp8_loader(filler: int = 0) -> list:
    """Warpgroup 1 over an FP8 cache: the loads (skipped by the last passes, which load
    nothing), the page index of every other slice and its device check, the values."""
    return [
        "@!P5 BRA {loaded}",
        *CODES,
        "@P2 BRA {loaded}",
        *PAGE_INDEX,
        *FAILURE,
        "loaded:",
        *["IADD3 R60, R60, 0x1, RZ"] * filler,
        *VALUES,
    ]


# Publishing a slice: the async-copy wait leaves 2, 1 or 0 groups in flight (the last after an
# empty commit); in steady state one pass's.
PUBLISH = [
    "ISETP.GT.AND P4, PT, R10, 0x1, PT",
    "@P4 BRA {wait2}",
    "ISETP.NE.AND P4, PT, R10, 0x1, PT",
    "@!P4 BRA {wait1}",
    "LDGDEPBAR",
    "DEPBAR.LE SB0, 0x0",
    "BRA {waited}",
    "wait1:",
    "DEPBAR.LE SB0, 0x1",
    "BRA {waited}",
    "wait2:",
    "DEPBAR.LE SB0, 0x2",
    "waited:",
    "BAR.ARV R10, 0x100",
]
COPIES = [
    "BAR.SYNC.DEFER_BLOCKING 0xa, 0x100",
    *["LDGSTS.E.BYPASS.LTC128B.128 [R3+0x12000], desc[UR28][R152.64]"] * 3,
    "LDGDEPBAR",
]
BF16_LOADER = PUBLISH + COPIES + VALUES


def assemble(*loops: list, cold: tuple = ()) -> list[str]:
    """Instruction lines, or (line, stall): each loop closed by a branch back to its first
    instruction, then the exit and the `cold` lines; `name:` marks the address that {name}
    stands for in a loop."""
    lines: list = ["S2R R0, SR_TID.X"]
    for n, body in enumerate(loops):
        lines += [f"top{n}:", *body, f"@P0 BRA {{top{n}}}"]
    lines += ["EXIT", *cold]
    labels, address = {}, 0
    for line in lines:
        if isinstance(line, str) and line.endswith(":"):
            labels[line[:-1]] = f"0x{address:x}"
        else:
            address += 16
    out = []
    for line in lines:
        if not (isinstance(line, str) and line.endswith(":")):
            text, stall = line if isinstance(line, tuple) else (line, None)
            out.append((text.format(**labels), stall))
    return out


def listing(functions: dict[str, list]) -> str:
    """cuobjdump -sass text; an instruction with a stall has the controls' high word after it:
    the stall, no scoreboard set, none waited for."""
    text = []
    for name, code in functions.items():
        text.append(f"\t\tFunction : {name}")
        for i, (line, stall) in enumerate(code):
            text.append(f"        /*{16 * i:04x}*/                   {line} ;")
            if stall is not None:
                text.append(f"                /* 0x{(stall | 7 << 5 | 7 << 8) << 41:016x} */")
    return "\n".join(text) + "\n"


def build(loader: list, stall: int = 1, machine: dm.Machine = dm.Machine()):
    """The model of a kernel of the softmax loop and `loader`, and the kernel's code."""
    code = sr.parse_sass(listing({"k": assemble(softmax_loop(stall), loader)}))[0][1]
    k = dm.model_kernel("k", code, 128, machine, dm.Latencies(), dm.Workload())
    assert k is not None
    return k, code


# Sparse: warpgroup 0 reads each slice's row mask and sets the scores of the rows without a slot
# to -inf.
ROW_MASK = [
    "LDS R9, [R9+0x38800]",
    "LOP3.LUT P5, RZ, R9, R249, RZ, 0xc0, !PT",
    "FSEL R108, R108, -INF , P5",
]


def sparse_softmax() -> list:
    loop = softmax_loop()
    scored = loop.index("WARPGROUP.DEPBAR.LE gsb0, 0x1") + 1
    return loop[:scored] + ROW_MASK + loop[scored:]


MASK_STORE = "@!P5 STS [R220+0x38800], R217"


def take_slots(mask_store: str = MASK_STORE) -> list:
    """The slice's slots checked (the check's failure path first in the code, a diverged
    warp's code away from it), two ballots, the row mask stored, a slot spread to the rows."""
    return [
        "BRA.DIV UR6, {diverged}",
        "VOTE.ANY R13, PT, P0",
        "@P1 BRA {checked}",
        *FAILURE,
        "checked:",
        "VOTE.ANY R217, PT, P0",
        mask_store,
        "SHFL.IDX PT, R216, R236, R12, 0x1f",
    ]


# After the exit: the vote for a diverged warp, which returns into the loop.
DIVERGED = ("diverged:", "WARPSYNC.ALL", "STS.128 [R1+0x100], R40", "BRA {checked}")
# The next slice's slots, one int32 per lane, read in every pass but the last.
NEXT_SLOTS = ["@P3 BRA {fetched}", "LDG.E R230, desc[UR44][R230.64]", "fetched:"]
# A record: the rotary chunks copied, the codes and the scales to registers, the codes times
# their scale converted and stored into the tile.
RECORD = [
    "LDGSTS.E.BYPASS.LTC128B.128 [R17+0x1a000], desc[UR44][R190.64+0x210], !P1",
    "LDGSTS.E.BYPASS.LTC128B.128 [R9+0x1a000], desc[UR44][R190.64+0x220], !P1",
    "LDGDEPBAR",
    "@!P1 LDG.E.NA.128.CONSTANT R220, desc[UR44][R196.64]",
    "@P0 LDG.E.NA.128.CONSTANT R184, desc[UR44][R198.64+0x200]",
    "F2FP.F16.E4M3.UNPACK_B R18, R220",
    "HADD2.F32 R19, -RZ, R18.H0_H0",
    "FMUL R19, R19, R184",
    "F2FP.BF16.F32.PACK_AB R44, R19, R19",
    "STS.128 [R17+0x12000], R44",
    "STS.128 [R9+0x12000], R44",
]


def sparse_loader(load: list, mask_store: str = MASK_STORE) -> list:
    """Warpgroup 1 over a sparse cache: the loads behind a branch whose region starts with the
    slot check's failure path, then the next slots and the values."""
    return PUBLISH + ["@!P6 BRA {fetched}", *take_slots(mask_store), *load, *NEXT_SLOTS, *VALUES]


SPARSE_LOADS = {"rows": COPIES, "records": RECORD}


def build_sparse(load: list, mask_store: str = MASK_STORE):
    """The model of a sparse kernel whose loader loads a slice with `load`, the loader's loop
    first as in the build, and its code."""
    lines = assemble(sparse_loader(load, mask_store), sparse_softmax(), cold=DIVERGED)
    code = sr.parse_sass(listing({"k": lines}))[0][1]
    k = dm.model_kernel("k", code, 128, dm.Machine(), dm.Latencies(), dm.Workload(), True)
    assert k is not None
    return k, code


def text(code, path) -> list[str]:
    return [f"{code[i].opcode} {code[i].operands}" for i in path]


def test_the_steady_pass_takes_the_loads_and_skips_masking_and_the_failure_path():
    """Warpgroup 1's loads sit behind a branch whose region holds a device check's failure path:
    the steady pass takes the loads and the acquire barrier, and leaves out only the failure
    path; the page index is in the longer pass only."""
    k, code = build(fp8_loader())
    wg0, wg1 = k.wgs
    assert len(wg0.paths) == 1 and wg0.skipped == 4
    assert len(wg0.paths[0]) == len(softmax_loop()) - 1 - 4 + 1  # label, masking, back branch
    shortest, longest = wg1.paths
    base = 1 + len(CODES) + 1 + len(VALUES) + 1  # two branches, the back branch
    assert (len(shortest), len(longest)) == (base, base + len(PAGE_INDEX))
    assert "LDG.E R11, desc[UR4][R12.64]" in text(code, longest)
    for path in wg1.paths:
        assert set(CODES) <= set(text(code, path))
        assert not set(FAILURE) & set(text(code, path))
    assert k.instructions[1] == base + len(PAGE_INDEX) / 2


def test_a_copy_wait_leaves_one_pass_of_copies_in_flight():
    k, code = build(BF16_LOADER)
    (path,) = k.wgs[1].paths
    copies = [i for i in path if code[i].base in ("DEPBAR", "LDGDEPBAR")]
    assert text(code, copies) == ["DEPBAR.LE SB0, 0x1", "LDGDEPBAR "]


# Bytes per 64-token block (two slices) and 64-row tile. Warpgroup 0: per slice, scores 2 x
# 1,024 (RS: B only) + 2 x 3,072 (SS), values 2 x 6,144, stores of 8 and 4 bytes over 128
# threads. Warpgroup 1: values 2 x 8,192 + 2 x 2,048, 16-byte copies or stores of 128 threads.
BYTES = [
    ("fp8", 0, {"score MMAs": 16384, "value MMAs": 24576, "exchange": 3072}),
    ("fp8", 1, {"value MMAs": 40960, "exchange": 3072, "own stores": 8192}),
    ("bf16", 1, {"value MMAs": 40960, "exchange": 3072, "async copies": 12288}),
]
FP8_OR_BF16 = {"fp8": fp8_loader(), "bf16": BF16_LOADER}


@pytest.mark.parametrize("loader,wg,expected", BYTES)
def test_shared_bytes_by_category(loader, wg, expected):
    k, _ = build(FP8_OR_BF16[loader])
    assert k.smem[wg] == {c: expected.get(c, 0) for c in dm.CATEGORIES}


def test_mmas_units_and_tensor_cycles():
    """Per unit: RS and SS score MMAs apart; the value columns split 192 + 320, one unit a pass
    on each side. Per block, a score MMA from shared memory is bound by its 3,072 operand bytes
    (24 cycles, 16 at the rate); the others by the rate."""
    k, _ = build(fp8_loader())
    assert (k.unit_tokens, k.units_per_block) == (32, 2)
    assert [g.units for g in k.wgs] == [1, 1]
    assert k.mmas == [
        {"score 64x32x16 RS": 2, "score 64x32x16 SS": 2, "value 64x192x16 RS": 2},
        {"value 64x256x16 RS": 2, "value 64x64x16 RS": 2},
    ]
    per_slice_rate = 4 * 16 + 2 * 96 + 2 * 128 + 2 * 32
    assert k.tensor == {True: 2 * (per_slice_rate + 2 * 8), False: 2 * per_slice_rate}
    assert k.first_scores == 2 * 16 + 2 * 24
    # The headline holds to its own bandwidth: MMAs bound by their operands, all traffic counted.
    headline = dm.sm_bounds(k, dm.Machine(), dm.HEADLINE)
    assert headline["tensor"] == k.tensor[True]
    assert headline["shared memory"] == sum(sum(b.values()) for _, _, b in BYTES[:2]) / 128


@pytest.mark.parametrize("case,block", [((1, 16), "hbm"), ((2, 128), "tensor")])
def test_stalls_slow_the_sm_side_bounds_only(case, block):
    """FP8 cache, 1 query token x 16 heads: one row tile reads the block's 36,864 bytes at the
    SM's share of HBM; 2 x 128: four tiles share them, the tensor cores bind, with stalls."""
    m = dm.Machine()
    k, _ = build(fp8_loader())
    r = dm.evaluate(dm.Case("fp8", *case, 4096), k, m, dm.Latencies(), dm.Workload(), dm.HEADLINE)
    expected = {"hbm": 64 * 576 / m.hbm_bytes_per_cycle, "tensor": k.tensor[True] * 1.05}
    assert r.block == pytest.approx(expected[block])


FAST = dict(flop_per_cycle=10**9, smem_bytes_per_cycle=10**9, hbm_gbs=10**9)
# (machine, case: q tokens and heads, warpgroup 0's filler stall, warpgroup 1's filler, bound)
BOUNDS = [
    ({}, (1, 16), 1, 0, "HBM"),
    (dict(smem_bytes_per_cycle=16), (2, 128), 1, 0, "shared memory"),
    (dict(flop_per_cycle=256), (2, 128), 1, 0, "tensor"),
    (FAST, (2, 128), 1, 100, "issue"),
    (FAST, (2, 128), 10, 0, "chain"),
]


@pytest.mark.parametrize("machine,case,stall,filler,bound", BOUNDS)
def test_the_largest_bound_sets_the_time(machine, case, stall, filler, bound):
    m = dm.Machine(**machine)
    k, _ = build(fp8_loader(filler), stall, m)
    r = dm.evaluate(dm.Case("fp8", *case, 4096), k, m, dm.Latencies(), dm.Workload(), dm.HEADLINE)
    assert r.bound == bound and r.block == max(r.bounds.values())


# Block counts per sequence, partitions, the pieces (sequence, blocks, split) of each, as the
# device scheduler cuts them (its own tests' worked examples).
SCHEDULES = [
    (
        [2, 16, 1],
        4,
        [[(0, 2, False), (1, 2, True)], [(1, 9, True)], [(1, 5, True)], [(2, 1, False)]],
    ),
    ([64, 64], 3, [[(0, 46, True)], [(0, 18, True), (1, 23, True)], [(1, 41, True)]]),
    ([1, 5, 1], 1, [[(0, 1, False), (1, 5, False), (2, 1, False)]]),
]


@pytest.mark.parametrize("blocks,partitions,expected", SCHEDULES)
def test_the_partitions_replay_the_scheduler(blocks, partitions, expected):
    pieces = dm.partition_pieces(blocks, partitions, overhead=5)
    assert [[(p.seq, p.blocks, p.split) for p in ps] for ps in pieces] == expected


def decode_name(cache: str) -> str:
    return (
        "vexel::vexel_fwd_splitkv_mla_kernel<vexel::FwdKernelTraitsMla<576, 64, 64, 8, "
        f"cutlass::bfloat16_t, 512, {cache}>, false, S>(vexel::FwdMlaParams)"
    )


NAMES = {
    "bf16": decode_name("cutlass::bfloat16_t"),
    "fp8": decode_name("cutlass::float_e4m3_t"),
    "rows": decode_name("vexel::GatheredRows<cutlass::bfloat16_t>"),
    "records": decode_name("vexel::GatheredRecords"),
}


def json_records(monkeypatch, tmp_path, capsys, kernels: dict[str, list]) -> list[dict]:
    """The model's --json of a build of the kernels (cache -> assembled lines)."""
    names = {cache: NAMES[cache] for cache in kernels}
    text = listing(kernels)
    usage = "".join(f"Function {name}:\nREG:128 STACK:0 SHARED:0 LOCAL:0\n" for name in names)
    monkeypatch.setattr(dm.sr, "disassemble", lambda binary, cuobjdump: (text, usage))
    monkeypatch.setattr(dm.sr, "demangle", lambda mangled: {n: names[n] for n in mangled})
    binary = tmp_path / "build.so"
    binary.write_bytes(b"")
    assert dm.main([str(binary), "--json"]) == 0
    return json.loads(capsys.readouterr().out)


def test_json_records(monkeypatch, tmp_path, capsys):
    kernels = {name: assemble(softmax_loop(), FP8_OR_BF16[name]) for name in ("bf16", "fp8")}
    records = json_records(monkeypatch, tmp_path, capsys, kernels)
    assert {(r["cache"], r["q_tokens"], r["heads"], r["seqlen"]) for r in records} == {
        (c, q, h, n)
        for c in ("bf16", "fp8")
        for q in (1, 2)
        for h in (16, 64, 128)
        for n in (4096, 8192)
    }
    hbm = dm.Machine().hbm_bytes_per_s / 1e9
    for r in records:
        element = 2 if r["cache"] == "bf16" else 1
        assert r["bound"] in r["bounds"] and r["cycles_per_block"] == max(r["bounds"].values())
        assert r["gbps_end_to_end"] < r["gbps_steady"] <= hbm * (1 + 1e-9)
        assert r["tokens_per_s"] * 576 * element == pytest.approx(r["gbps_end_to_end"] * 1e9)
        rows = r["q_tokens"] * r["heads"]
        assert r["tflops_steady"] * 1e3 == pytest.approx(
            r["gbps_steady"] * 2 * rows * (576 + 512) / (576 * element)
        )
        assert r["smem_bytes_per_block"] == build(FP8_OR_BF16[r["cache"]])[0].smem_total
    assert any(r["bound"] == "HBM" and r["gbps_steady"] == pytest.approx(hbm) for r in records)


# Sparse bytes per 64-token block (two slices) and tile beside the paged ones: the row mask, 4
# bytes loaded by warpgroup 0's 128 threads, stored by one thread (one wavefront) or by all; a
# record's two 16-byte stores into the tile and two 16-byte copies per thread.
SPARSE_BYTES = [
    ("rows", MASK_STORE, 0, {"row mask": 1024}),
    ("rows", MASK_STORE, 1, {"row mask": 256, "async copies": 12288}),
    ("rows", "STS [R220+0x38800], R217", 1, {"row mask": 1024, "async copies": 12288}),
    ("records", MASK_STORE, 1, {"row mask": 256, "async copies": 8192, "own stores": 8192}),
]


@pytest.mark.parametrize("cache,mask_store,wg,expected", SPARSE_BYTES)
def test_sparse_shared_bytes(cache, mask_store, wg, expected):
    k, _ = build_sparse(SPARSE_LOADS[cache], mask_store)
    paged = BYTES[0][2] if wg == 0 else {"value MMAs": 40960, "exchange": 3072}
    assert k.smem[wg] == {c: expected.get(c, 0) + paged.get(c, 0) for c in dm.CATEGORIES}


# Global bytes per block and tile the loader requests: the next slots (4 bytes a lane) and the
# rows' copies, or a record's codes and scales (16 bytes a lane each) and rotary copies.
@pytest.mark.parametrize(
    "cache,expected",
    [("rows", {"LDG": 1024, "LDGSTS": 12288}), ("records", {"LDG": 9216, "LDGSTS": 8192})],
)
def test_the_sparse_loader_pass(cache, expected):
    """The loads sit behind a branch whose region starts with the slot check's failure path: the
    steady pass takes them and skips only the failure path, never enters the diverged warp's
    code, and reads the next slots in every pass."""
    k, code = build_sparse(SPARSE_LOADS[cache])
    (path,) = k.wgs[1].paths
    taken = {line.strip() for line in text(code, path)}
    unpredicated = {
        line.split(" ", 1)[1] if line[0] == "@" else line for line in SPARSE_LOADS[cache]
    }
    assert unpredicated | {"STS [R220+0x38800], R217", NEXT_SLOTS[1]} <= taken
    assert not (set(FAILURE) | set(DIVERGED)) & taken
    assert k.loads[1] == expected
    assert k.opcodes[1]["VOTE"] == 2 and k.opcodes[0]["LDS"] == 1


@pytest.mark.parametrize(
    "token_bytes,unit,expected",
    [(656, 1, 656), (656, 32, 672), (656, 64, 704), (656, 128, 768), (1152, 32, 1152)],
)
def test_a_gathered_row_in_hbm_pieces(token_bytes, unit, expected):
    assert dm.fetched_bytes(token_bytes, unit, 64) == expected


PREFETCH = "CCTL.E.PF2 [R32]"
NO_HINT = [line.replace(".LTC128B", "") for line in RECORD]


# A record in HBM: its 21 sectors, the lines of its rotary channels where their copies carry a
# 128-byte L2 hint, its 6 lines where the loader prefetches it into L2; and its slot.
@pytest.mark.parametrize(
    "load,hints,expected",
    [
        (RECORD, True, 720),
        (RECORD, False, 672),
        (NO_HINT, True, 672),
        ([PREFETCH, *NO_HINT], True, 768),
        ([PREFETCH, *NO_HINT], False, 672),
    ],
)
def test_a_records_hbm_bytes_follow_the_loaders_l2_hints(load, hints, expected):
    k, _ = build_sparse(load)
    m = dm.Machine(l2_hints=hints)
    r = dm.evaluate(
        dm.Case("records", 1, 64, 2048), k, m, dm.Latencies(), dm.Workload(), dm.HEADLINE
    )
    assert r.token_bytes == expected + 4


@pytest.mark.parametrize("gather", [None, 0.45])
def test_the_gather_efficiency_sets_the_sparse_hbm_bound_only(gather):
    m = dm.Machine(gather_efficiency=gather, fetch_bytes=128)
    k, _ = build_sparse(RECORD)
    bound = {}
    for cache in ("records", "bf16"):
        case = dm.Case(cache, 1, 16, 2048)
        bound[cache] = dm.evaluate(case, k, m, dm.Latencies(), dm.Workload(), dm.HEADLINE).bounds
    share = m.hbm_gbs * 1e9 * (gather or m.hbm_efficiency) / m.sms / m.hz
    assert bound["records"]["HBM"] == pytest.approx(64 * (768 + 4) / share)
    assert bound["bf16"]["HBM"] == pytest.approx(64 * 1152 / m.hbm_bytes_per_cycle)


@pytest.mark.parametrize(
    "ratio_at,goal,expected",
    [
        (lambda g: g / 0.9, 0.9, "met with the gather at or above 81.0%"),
        (lambda g: 2 - g, 1.8, "met with the gather below 20.0%"),
        (lambda g: 1.0, 0.9, "met at any gather efficiency"),
        (lambda g: 0.5, 0.9, "missed at any gather efficiency"),
    ],
)
def test_where_a_verdict_turns_with_the_gather(ratio_at, goal, expected):
    assert dm.gather_turn(ratio_at, goal) == expected


# (ratio at the headline, with the gather at the low efficiency, goal): the verdict's line.
VERDICTS = [
    (1.0, 0.95, 0.9, "1.00x + (>= 0.9x)"),
    (1.0, 0.83, 0.9, "1.00x - (>= 0.9x; met at the headline's gather efficiency only)"),
    (0.96, 1.14, 1.1, "0.96x - (>= 1.1x)"),
    (1.5996, 1.7, 1.6, "1.5996x - (>= 1.6x)"),
]


@pytest.mark.parametrize("ratio,low,goal,expected", VERDICTS)
def test_a_sparse_verdict_holds_with_the_low_gather_too(ratio, low, goal, expected):
    t = dm.Target(("rows", "bf16"), 64, 2048, goal, ratio, low, {}, "", {"additive chain": 0.8})
    first, rests = dm.sparse_target_lines([t], dm.Machine())
    assert first.startswith("  rows / bf16 cache tokens/s, 1 query token, 64 heads, 2,048 slots: ")
    assert expected + "; the gather at 75%: " in first
    assert rests.endswith("changed by: additive chain: 0.80x")


def test_json_sparse_records_and_targets(monkeypatch, tmp_path, capsys):
    """The sparse table: each sparse cache and the paged 16-bit one at 2,048 tokens a sequence,
    its bytes per token with the slot's, and the ratios with the verdicts they rest on."""
    kernels = {name: assemble(softmax_loop(), FP8_OR_BF16[name]) for name in ("bf16", "fp8")}
    for cache in dm.SPARSE:
        loader = sparse_loader(SPARSE_LOADS[cache])
        kernels[cache] = assemble(loader, sparse_softmax(), cold=DIVERGED)
    records = json_records(monkeypatch, tmp_path, capsys, kernels)
    sparse = {(r["cache"], r["heads"]): r for r in records if r["table"] == "sparse"}
    assert set(sparse) == {(c, h) for c in ("rows", "records", "bf16") for h in (16, 64, 128)}
    # A record's sectors, its rotary channels' lines (the copies' 128-byte hint), the slot.
    per_token = {"rows": 1152 + 4, "records": 720 + 4, "bf16": 1152}
    for (cache, heads), r in sparse.items():
        assert (r["q_tokens"], r["seqlen"], r["kernel"]) == (1, 2048, dm.CACHES[cache].kernel)
        assert r["hbm_bytes_per_token"] == per_token[cache]
        assert r["tokens_per_s"] * per_token[cache] == pytest.approx(r["gbps_end_to_end"] * 1e9)
        assert r["tflops_steady"] * 1e3 == pytest.approx(
            r["tokens_per_s_steady"] * 2 * heads * (576 + 512) / 1e9
        )
        assert r.get("gather_efficiency") == (0.9 if cache != "bf16" else None)
    goals = {("rows", h): 0.9 for h in (16, 64, 128)} | {
        ("records", 64): 1.6,
        ("records", 128): 1.1,
    }
    assert {key for key, r in sparse.items() if "target" in r} == set(goals)
    for key, goal in goals.items():
        t = sparse[key]["target"]
        over = sparse[(t["over"], key[1])]
        assert t["over"] == {"rows": "bf16", "records": "rows"}[key[0]] and t["goal"] == goal
        assert t["ratio"] == pytest.approx(sparse[key]["tokens_per_s"] / over["tokens_per_s"])
        assert t["met"] == (t["ratio"] >= goal and t["ratio_low_gather"] >= goal)
        assert set(t["bounds"]) == {key[0], t["over"]}
    # The 16-bit rows at the paged rate but for the slots, the gather's verdict turning at 81%.
    rows = sparse[("rows", 64)]["target"]
    assert rows["ratio"] == pytest.approx(1152 / 1156, rel=1e-3) and not rows["met"]
    assert rows["gather"] == "met with the gather at or above 81.0%"
