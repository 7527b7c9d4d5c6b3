"""The decode cycle model on small synthetic kernels of both loop shapes: how it normalises a
loop pass to units and blocks, and which term sets the cycles. An instruction without
scheduling controls takes one issue cycle; a dependent filler carries a stall of several.
Needs no disassembler."""

import importlib
import sys
from dataclasses import replace
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parents[1] / "tools"))
dm = importlib.import_module("decode_model")
sr = importlib.import_module("sass_report")

SCORE = "HGMMA.64x{n}x16.F32.BF16 R152, gdesc[UR8], R152"
VALUE = "HGMMA.64x256x16.F32.BF16 R24, R152, gdesc[UR12].tnspB, R24"


def run(template: str, count: int) -> list[str]:
    """An MMA run of `count`, committed by its last MMA."""
    return [template] * (count - 1) + [template + ", gsb0"]


def filler(count: int, stall: int = 1) -> list:
    """`count` instructions, each `stall` cycles before the next may issue."""
    return [("FMUL R24, R24, R2", stall)] * count


def serial_body(scores: int, values: int, softmax: int, stall: int = 1) -> list:
    return [
        "BAR.SYNC.DEFER_BLOCKING 0x0",
        "WARPGROUP.ARRIVE",
        *run(SCORE.format(n=64), scores),
        "WARPGROUP.DEPBAR.LE gsb0, 0x0",
        *filler(softmax, stall),
        "BAR.ARV 0x8, 0x100",
        "WARPGROUP.ARRIVE",
        *run(VALUE, values),
        "WARPGROUP.DEPBAR.LE gsb0, 0x0",
    ]


def overlapped_step(scores: int, values: int, softmax: int, stall: int = 1) -> list:
    """One slice: the next slice's scores issued, this one's softmax, the wait for the previous
    value product, this slice's values, the wait for the next slice's scores."""
    return [
        "BAR.SYNC.DEFER_BLOCKING R2, 0x100",
        "WARPGROUP.ARRIVE",
        *run(SCORE.format(n=32), scores),
        *filler(softmax, stall),
        "BAR.ARV R3, 0x100",
        "WARPGROUP.DEPBAR.LE gsb0, 0x1",
        "WARPGROUP.ARRIVE",
        *run(VALUE, values),
        "WARPGROUP.DEPBAR.LE gsb0, 0x1",
    ]


def loader_body(values: int, work: int, stall: int = 1) -> list:
    return [
        "LDGSTS.E.BYPASS.LTC128B.128 [R3+0x12000], desc[UR28][R152.64]",
        "LDGDEPBAR",
        "BAR.SYNC.DEFER_BLOCKING 0x8, 0x100",
        *filler(work, stall),
        "WARPGROUP.ARRIVE",
        *run(VALUE, values),
        "WARPGROUP.DEPBAR.LE gsb0, 0x0",
    ]


def with_stall(ins: sr.Instruction, stall: int) -> sr.Instruction:
    """The controls' high word: `stall` cycles, no scoreboard set, none waited for."""
    return replace(ins, control=(stall | 7 << 5 | 7 << 8) << 41)


def kernel(*bodies: list) -> list[sr.Instruction]:
    """The bodies as loops, each closed by a branch back to its first instruction."""
    lines: list = ["S2R R0, SR_TID.X"]
    for body in bodies:
        top = len(lines)
        lines += body + [f"@P0 BRA 0x{16 * top:x}"]
    lines.append("EXIT")
    code = []
    for i, line in enumerate(lines):
        text, stall = line if isinstance(line, tuple) else (line, None)
        ins = sr.parse_instruction(f"/*{16 * i:04x}*/ {text} ;")
        code.append(ins if stall is None else with_stall(ins, stall))
    return code


def model(wg0: list[str], wg1: list[str]) -> dm.Model:
    latencies = dm.Latencies(barrier=10, turnaround=20)
    mdl = dm.model_kernel(kernel(wg0, wg1), dm.Machine(), latencies)
    assert mdl is not None
    return mdl


# (shape, unit tokens, steps in the warpgroup-0 body, score and value MMAs per step, softmax
#  instructions per step and their stall, warpgroup-1 instructions and their stall, the term
#  expected to set the cycles at the FMA rate with the scheduled estimate). Per unit the tensor
#  work then is 320 cycles in the overlapped cases.
CASES = [
    ("serial", 64, 1, 4, 2, (40, 1), (10, 1), "serial"),
    ("overlapped", 32, 2, 4, 1, (10, 1), (10, 1), "tensor"),
    ("overlapped", 32, 2, 4, 1, (100, 6), (10, 1), "wg0 chain"),
    ("overlapped", 32, 2, 4, 1, (10, 1), (100, 6), "wg1 chain"),
    ("overlapped", 32, 2, 4, 1, (180, 1), (180, 1), "issue"),
]


@pytest.mark.parametrize("shape,tokens,steps,scores,values,softmax,loader,bound", CASES)
def test_units_blocks_and_the_bound(shape, tokens, steps, scores, values, softmax, loader, bound):
    if shape == "serial":
        wg0 = serial_body(scores, values, *softmax)
    else:
        wg0 = [line for _ in range(steps) for line in overlapped_step(scores, values, *softmax)]
    mdl = model(wg0, loader_body(values, *loader))
    assert mdl.shape == shape
    assert (mdl.unit_tokens, mdl.units_per_block) == (tokens, 64 // tokens)
    assert mdl.wg0.units == steps and mdl.wg1.units == 1
    # Per unit, not per pass of the unrolled body.
    assert mdl.counts["score MMAs"] == scores and mdl.counts["wg0 value MMAs"] == values
    assert mdl.counts["wg0 instructions"] == len(mdl.wg0.path) / steps
    assert mdl.counts["wg1 value MMAs"] == values
    rate = dm.Machine().fma_per_cycle
    per_unit = (64 * tokens * 16 * scores + 2 * 64 * 256 * 16 * values) / rate
    assert mdl.floor == per_unit * mdl.units_per_block
    scheduled = next(v for v in mdl.variants if (v.tensor, v.work) == ("rate", "scheduled"))
    assert scheduled.bound == bound
    for v in mdl.variants:
        assert mdl.block(v) == v.unit * mdl.units_per_block
        if shape == "serial":
            assert v.unit == sum(v.terms[k] for k in dm.SERIAL_TERMS)
        else:
            assert v.unit == max(v.terms[k] for k in dm.OVERLAP_TERMS) + v.terms["bubbles"]
            assert v.terms[v.bound] == max(v.terms[k] for k in dm.OVERLAP_TERMS)


@pytest.mark.parametrize("shape,exposed", [("serial", True), ("overlapped", False)])
def test_softmax_exposed_only_when_the_scores_are_waited_at_once(shape, exposed):
    """Twenty more softmax instructions per unit: twenty more cycles per unit when the pipe idles
    through the softmax, none while the tensor work covers it."""

    def block(softmax):
        if shape == "serial":
            wg0 = serial_body(4, 2, softmax)
        else:
            wg0 = overlapped_step(4, 1, softmax) * 2
        mdl = model(wg0, loader_body(1, 10))
        v = next(v for v in mdl.variants if (v.tensor, v.work) == ("rate", "scheduled"))
        return mdl.block(v), mdl.units_per_block

    (before, units), (after, _) = block(40), block(60)
    assert after - before == (20 * units if exposed else 0)
