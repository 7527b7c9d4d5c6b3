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


def assemble(*loops: list) -> list[str]:
    """Instruction lines, or (line, stall): each loop closed by a branch back to its first
    instruction; `name:` marks the address that {name} stands for in a loop."""
    lines: list = ["S2R R0, SR_TID.X"]
    for n, body in enumerate(loops):
        lines += [f"top{n}:", *body, f"@P0 BRA {{top{n}}}"]
    lines.append("EXIT")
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


def test_json_records(monkeypatch, tmp_path, capsys):
    names = {
        "bf16": "vexel::vexel_fwd_splitkv_mla_kernel<vexel::FwdKernelTraitsMla<576, 64, 64, 8, "
        "cutlass::bfloat16_t, 512, cutlass::bfloat16_t>, false, S>(vexel::FwdMlaParams)",
        "fp8": "vexel::vexel_fwd_splitkv_mla_kernel<vexel::FwdKernelTraitsMla<576, 64, 64, 8, "
        "cutlass::bfloat16_t, 512, cutlass::float_e4m3_t>, false, S>(vexel::FwdMlaParams)",
    }
    text = listing({name: assemble(softmax_loop(), FP8_OR_BF16[name]) for name in names})
    usage = "".join(f"Function {name}:\nREG:128 STACK:0 SHARED:0 LOCAL:0\n" for name in names)
    monkeypatch.setattr(dm.sr, "disassemble", lambda binary, cuobjdump: (text, usage))
    monkeypatch.setattr(dm.sr, "demangle", lambda mangled: {n: names[n] for n in mangled})
    binary = tmp_path / "build.so"
    binary.write_bytes(b"")
    assert dm.main([str(binary), "--json"]) == 0
    records = json.loads(capsys.readouterr().out)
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
