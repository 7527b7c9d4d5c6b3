"""A per-block cycle model of the decode kernels of an sm_90a build, from their SASS: for each
decode kernel, the cycles one thread block spends per 64-token cache block in steady state, the
tensor-core busy fraction, and what that means for the cache bandwidth and the throughput of
a central decode batch. There is no GPU here to measure; every figure the model rests on is an
option and is printed beside the numbers, so that two builds can be compared and a kernel
change re-checked.

    .venv/bin/python tools/decode_model.py                  the model of the built sm_90a .so
    .venv/bin/python tools/decode_model.py OLD.so NEW.so    each, then the two side by side

What is read from the SASS: the two loops (warpgroup 0's holds the score MMAs, whose A and B
come from shared memory; warpgroup 1's holds the value MMAs, A in registers, and the async
copies), the pipeline unit (the score MMA's N: 64 or 32 tokens) and how many units one pass of
each loop body covers (its committed score or value groups), the MMAs and instructions per
unit, the order of commits and waits, and the compiler's scheduling controls of every
instruction (stall cycles and scoreboards), which give the cycles a warp needs to issue a
stretch of code. Two estimates of warpgroup 0's work are printed: `scheduled` (the controls,
with the latencies below for what the scoreboards wait on) and `additive` (one cycle per
instruction, plus the MUFU occupancy of every MUFU and the latency of every shuffle).

Disassembly as in tools/sass_report.py (cuobjdump and nvdisasm in this environment or on PATH).
"""

import argparse
import importlib
import sys
from dataclasses import dataclass, field, replace
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sr = importlib.import_module("sass_report")

BLOCK_TOKENS = 64  # a cache page: the unit the per-block figures are given for


# -- the figures the model rests on -----------------------------------------------------------


@dataclass(frozen=True)
class Machine:
    sms: int = 132
    clocks: tuple[float, ...] = (1.755, 1.98)  # GHz
    smsps: int = 4  # sub-partitions per SM; a warpgroup has one warp on each
    fma_per_cycle: int = 2048  # dense bf16/fp16 FMA per cycle per SM
    smem_bytes_per_cycle: int = 128  # shared-memory bytes an SM's MMAs read per cycle
    mufu_lanes: int = 16  # MUFU lanes per SM
    hbm_gbs: float = 3350.0
    warp: int = 32

    @property
    def mufu_occupancy(self) -> float:
        """Cycles one warp instruction holds its sub-partition's MUFU."""
        return self.warp / (self.mufu_lanes / self.smsps)


@dataclass(frozen=True)
class Latencies:
    barrier: int = 30  # named barrier: the last arrival to the waiting warp issuing again
    # Where the tensor pipe runs empty and restarts on a warp's reaction: the last MMA's
    # results reaching the registers and releasing the wait, and the next MMA reaching the
    # pipe; on top of the instructions issued in between.
    turnaround: int = 100
    shuffle: int = 30
    shared_load: int = 30
    mufu: int = 20  # issue to result
    other: int = 20  # other variable-latency results a scoreboard waits for (S2R, LDC, fences)
    operand_read: int = 4  # a store's or barrier's source registers read, their scoreboard free


@dataclass(frozen=True)
class Workload:
    batch: int = 128
    heads: int = 128
    kv_heads: int = 1
    tokens: tuple[int, ...] = (4096, 8192)
    tile_rows: int = 64
    head_dim: int = 576
    value_dim: int = 512
    element_bytes: int = 2

    def row_tiles(self, query_tokens: int) -> int:
        rows = query_tokens * self.heads // self.kv_heads
        return -(-rows // self.tile_rows)

    @property
    def flop_per_block_tile(self) -> int:
        n = BLOCK_TOKENS
        return 2 * (self.tile_rows * self.head_dim * n + self.tile_rows * self.value_dim * n)


TARGETS = {"busy": 0.85, "gbs": 3000.0, "tflops": 660.0}


# -- the scheduling controls and a warp's issue ----------------------------------------------


@dataclass(frozen=True)
class Control:
    stall: int  # cycles before the warp's next instruction may issue
    write: int | None  # scoreboard released when the result is written
    read: int | None  # scoreboard released when the sources are read
    waits: tuple[int, ...]  # scoreboards the instruction waits for


NO_CONTROL = Control(1, None, None, ())


def control_of(ins: sr.Instruction) -> Control:
    """The controls in bits 41..62 of the encoding's high word: stall 4 bits, a scheduling hint
    1, write and read scoreboard 3 each (7: none), wait mask 6."""
    if ins.control is None:
        return NO_CONTROL
    c = ins.control >> 41
    write, read, mask = (c >> 5) & 7, (c >> 8) & 7, (c >> 11) & 0x3F
    return Control(
        max(c & 0xF, 1),
        None if write == 7 else write,
        None if read == 7 else read,
        tuple(b for b in range(6) if mask >> b & 1),
    )


def result_latency(ins: sr.Instruction, lat: Latencies) -> int:
    if ins.base == "MUFU":
        return lat.mufu
    if ins.base == "SHFL":
        return lat.shuffle
    if ins.base in ("LDS", "LDSM"):
        return lat.shared_load
    if ins.base in ("LDG", "LDGSTS", "LD", "ATOM", "ATOMG", "RED", "LDGDEPBAR"):
        return 0  # the loader runs a page ahead: data waited for has landed
    return lat.other


def is_sync(ins: sr.Instruction) -> bool:
    return ins.base == "BAR" and ".SYNC" in ins.opcode and not ins.never


def issue_times(code, path, machine: Machine, lat: Latencies, passes: int = 1) -> list[float]:
    """When one warp issues each instruction of `path` (indices into `code`) alone on its
    sub-partition, from the start of the last pass, and last when the pass ends: each
    instruction issues after the previous one's stall, once the scoreboards it waits for are
    free and, for a MUFU, the sub-partition's MUFU is; a barrier sync costs a round trip (the
    other side assumed there), MMA and async-copy waits nothing (the model adds those). With
    passes > 1, results waited for in the next pass are accounted for."""
    t, ready, mufu_free = 0.0, [0.0] * 6, 0.0
    times: list[float] = []
    for _ in range(passes):
        start, times = t, []
        for i in path:
            ins = code[i]
            c = control_of(ins)
            issue = max([t] + [ready[b] for b in c.waits])
            if ins.base == "MUFU" and not ins.never:
                issue = max(issue, mufu_free)
                mufu_free = issue + machine.mufu_occupancy
            if c.write is not None:
                ready[c.write] = max(ready[c.write], issue + result_latency(ins, lat))
            if c.read is not None:
                ready[c.read] = max(ready[c.read], issue + lat.operand_read)
            times.append(issue - start)
            t = issue + (max(c.stall, lat.barrier) if is_sync(ins) else c.stall)
        times.append(t - start)
    return times


def schedule(code, path, machine: Machine, lat: Latencies, passes: int = 1) -> float:
    """Cycles one warp takes to issue `path`; see issue_times."""
    return issue_times(code, path, machine, lat, passes)[-1] if path else 0.0


def additive_counts(code, path) -> tuple[int, int, int, int]:
    """Instructions, MUFUs, shuffles and barrier syncs of `path`."""
    instructions = [code[i] for i in path]
    mufu = sum(1 for ins in instructions if ins.base == "MUFU" and not ins.never)
    shuffles = sum(1 for ins in instructions if ins.base == "SHFL" and not ins.never)
    syncs = sum(1 for ins in instructions if is_sync(ins))
    return len(path), mufu, shuffles, syncs


def additive(code, path, machine: Machine, lat: Latencies) -> float:
    """One cycle per instruction, plus every MUFU's occupancy, every shuffle's latency and a
    round trip per barrier sync."""
    n, mufu, shuffles, syncs = additive_counts(code, path)
    return n + mufu * machine.mufu_occupancy + shuffles * lat.shuffle + syncs * lat.barrier


def additive_text(code, path, machine: Machine, lat: Latencies, units: int = 1) -> str:
    n, mufu, shuffles, syncs = (x / units for x in additive_counts(code, path))
    return (
        f"{n:g} instructions + {mufu:g} MUFU x {machine.mufu_occupancy:g} + {shuffles:g} SHFL x "
        f"{lat.shuffle} + {syncs:g} syncs x {lat.barrier} = "
        f"{fmt(additive(code, path, machine, lat) / units)}"
    )


# -- the loops and their steady-state pass ---------------------------------------------------


def hgmma_shape(ins: sr.Instruction) -> tuple[int, int, int]:
    m, n, k = ins.opcode.split(".")[1].split("x")
    return int(m), int(n), int(k)


def both_from_shared(ins: sr.Instruction) -> bool:
    """The SS form: A and B from descriptors (`HGMMA R152, gdesc[UR8], ...`); the RS form has A
    in registers (`HGMMA R24, R152, gdesc[UR8].tnspB, ...`)."""
    operands = [o.strip() for o in ins.operands.split(",")]
    return len(operands) > 1 and operands[1].startswith("gdesc")


def mma_cycles(ins: sr.Instruction, machine: Machine, shared_bound: bool) -> float:
    m, n, k = hgmma_shape(ins)
    rate = m * n * k / machine.fma_per_cycle
    if not shared_bound:
        return rate
    read = (m * k * 2 if both_from_shared(ins) else 0) + n * k * 2
    return max(rate, read / machine.smem_bytes_per_cycle)


def masks_scores(code, region) -> bool:
    """A region that sets score registers to -inf (FSEL Rn, Rn, -INF): the masking of the units
    at a sequence's end (or the causal diagonal), skipped in steady state."""
    count = 0
    for i in region:
        ins = code[i]
        ops = [o.strip() for o in ins.operands.split(",")]
        if ins.base == "FSEL" and len(ops) > 2 and ops[0] == ops[1] and ops[2] == "-INF":
            count += 1
    return count >= 4


def records_a_violation(code, region) -> bool:
    """A device check's failure path: it claims the launch's record with a compare-and-swap."""
    return any(code[i].base in ("ATOM", "ATOMG") and ".CAS" in code[i].opcode for i in region)


def steady_path(code, loop: dict) -> tuple[list[int], int]:
    """The instructions one pass of the loop body issues in steady state, in order, and how many
    it skips: from the header, a conditional branch that leaves the loop is not taken, one that
    skips a masking region or a device check's failure path is, other forward branches fall
    through; the pass ends at the branch back to the header."""
    members = set(loop["indices"])
    first = loop["indices"][0]
    position = {ins.addr: i for i, ins in enumerate(code)}
    path: list[int] = []
    skipped, i, seen = 0, first, set()
    while i in members and i not in seen:
        seen.add(i)
        ins = code[i]
        path.append(i)
        if ins.base == "BRA" and not ins.never:
            target = position.get(ins.target())
            if target == first:
                break
            if target is not None and target in members:
                if not sr.conditional(ins):
                    i = target
                    continue
                if target > i and masks_scores(code, range(i + 1, target)):
                    skipped += target - i - 1
                    i = target
                    continue
                if target > i and records_a_violation(code, range(i + 1, target)):
                    i = target
                    continue
            elif not sr.conditional(ins):
                break
        i += 1
    return path, skipped


@dataclass
class Group:
    """The MMAs of one commit group, by their position in the pass."""

    positions: list[int]
    scores: bool  # the SS form
    commit: int  # position of the committing MMA


@dataclass
class Pass:
    """One steady-state pass of a loop body and what it holds."""

    loop: dict
    path: list[int]
    skipped: int
    groups: list[Group] = field(default_factory=list)
    waits: list[tuple[int, int]] = field(default_factory=list)  # (position, N)

    @property
    def units(self) -> int:
        kind = [g for g in self.groups if g.scores] or self.groups
        return max(len(kind), 1)


def read_pass(code, loop: dict) -> Pass:
    path, skipped = steady_path(code, loop)
    p = Pass(loop, path, skipped)
    open_run: list[int] = []
    for pos, i in enumerate(path):
        ins = code[i]
        if ins.never:
            continue
        if ins.base == "HGMMA":
            open_run.append(pos)
            if "gsb0" in ins.operands:
                p.groups.append(Group(open_run, both_from_shared(ins), pos))
                open_run = []
        elif ins.opcode.startswith("WARPGROUP.DEPBAR"):
            p.waits.append((pos, sr.waited_count(ins)))
    return p


def find_passes(code) -> tuple[Pass, Pass] | None:
    """Warpgroup 0's loop (the smallest holding score MMAs) and warpgroup 1's (the smallest
    holding value MMAs and async copies, and no score MMA)."""
    loops = sr.find_loops(code)

    def holds(loop, test):
        return any(test(code[i]) for i in loop["indices"])

    def score(ins):
        return ins.base == "HGMMA" and both_from_shared(ins)

    def value(ins):
        return ins.base == "HGMMA" and not both_from_shared(ins)

    wg0 = [lp for lp in loops if holds(lp, score)]
    wg1 = [
        lp
        for lp in loops
        if holds(lp, value) and holds(lp, lambda i: i.base == "LDGSTS") and not holds(lp, score)
    ]
    if not wg0 or not wg1:
        return None
    smallest = lambda ls: min(ls, key=lambda lp: len(lp["indices"]))  # noqa: E731
    return read_pass(code, smallest(wg0)), read_pass(code, smallest(wg1))


# -- the model ---------------------------------------------------------------------------------

SERIAL_TERMS = ("block top", "scores", "turnaround", "softmax", "values", "hand-over")
OVERLAP_TERMS = ("tensor", "issue", "wg0 chain", "wg1 chain")


@dataclass
class Variant:
    tensor: str  # "rate": MMAs at the FMA rate; "shared": also bound by their shared reads
    work: str  # how warpgroup 0's work is estimated: "scheduled" or "additive"
    terms: dict[str, float]  # cycles per unit
    unit: float  # cycles per unit
    bound: str  # the term that sets `unit`


@dataclass
class Model:
    shape: str  # "serial": scores waited at once; "overlapped": MMAs kept in flight
    unit_tokens: int
    units_per_block: int
    wg0: Pass
    wg1: Pass
    counts: dict[str, float]  # per unit
    floor: float  # tensor cycles per block at the FMA rate
    shared_floor: float  # ... with every MMA also bound by its shared-memory reads
    variants: list[Variant]
    timeline: str  # warpgroup 0's scheduled pass: its MMA runs and the stretches between
    exposed: str  # the additive estimate's sum

    def block(self, v: Variant) -> float:
        return v.unit * self.units_per_block

    def busy(self, v: Variant) -> float:
        return self.floor / self.block(v)


def segment(path: list[int], start: int, end: int) -> list[int]:
    """Positions start..end (inclusive) of the pass, wrapping past its end into the next."""
    if end < start:
        end += len(path)
    return [path[p % len(path)] for p in range(start, end + 1)]


def group_cycles(code, group: Group, path, machine, shared_bound) -> float:
    return sum(mma_cycles(code[path[p]], machine, shared_bound) for p in group.positions)


def unit_cycles(shape: str, terms: dict[str, float]) -> tuple[float, str]:
    """Cycles per unit, and what sets them: the serial sum of the terms; or the largest of the
    things that run side by side (the tensor pipe, a sub-partition's issue slots, each
    warpgroup's own chain) plus the bubbles the waits expose."""
    if shape == "serial":
        return sum(terms[k] for k in SERIAL_TERMS), "serial"
    bound = max(OVERLAP_TERMS, key=lambda k: terms[k])
    return terms[bound] + terms["bubbles"], bound


def positions(p: Pass, code, test) -> list[int]:
    return [pos for pos, i in enumerate(p.path) if test(code[i])]


def model_kernel(code, machine: Machine, lat: Latencies) -> Model | None:
    passes = find_passes(code)
    if passes is None:
        return None
    wg0, wg1 = passes
    scores = [g for g in wg0.groups if g.scores]
    if not scores or not wg1.groups:
        return None
    unit_tokens = hgmma_shape(code[wg0.path[scores[0].commit]])[1]
    units_per_block = max(BLOCK_TOKENS // unit_tokens, 1)
    u0, u1 = wg0.units, wg1.units

    def tensor(shared_bound: bool) -> float:
        c0 = sum(group_cycles(code, g, wg0.path, machine, shared_bound) for g in wg0.groups)
        c1 = sum(group_cycles(code, g, wg1.path, machine, shared_bound) for g in wg1.groups)
        return c0 / u0 + c1 / u1

    counts = {
        "score MMAs": sum(len(g.positions) for g in scores) / u0,
        "wg0 value MMAs": sum(len(g.positions) for g in wg0.groups if not g.scores) / u0,
        "wg1 value MMAs": sum(len(g.positions) for g in wg1.groups) / u1,
        "wg0 instructions": len(wg0.path) / u0,
        "wg1 instructions": len(wg1.path) / u1,
    }
    first_wait = next((n for pos, n in wg0.waits if pos > scores[0].commit), 0)
    shape = "serial" if first_wait == 0 else "overlapped"
    variants = []
    for shared_bound in (False, True):
        for work in ("scheduled", "additive"):
            terms_of = serial_terms if shape == "serial" else overlapped_terms
            terms = terms_of(code, wg0, wg1, machine, lat, shared_bound, work)
            terms["tensor"] = tensor(shared_bound)
            unit, bound = unit_cycles(shape, terms)
            variants.append(Variant("shared" if shared_bound else "rate", work, terms, unit, bound))
    if shape == "serial":
        exposed = "softmax: " + additive_text(code, softmax_segment(code, wg0), machine, lat)
    else:
        exposed = "wg0 chain: " + additive_text(code, wg0.path, machine, lat, u0)
    return Model(
        shape,
        unit_tokens,
        units_per_block,
        wg0,
        wg1,
        counts,
        tensor(False) * units_per_block,
        tensor(True) * units_per_block,
        variants,
        timeline(code, wg0, machine, lat),
        exposed,
    )


def timeline(code, p: Pass, machine: Machine, lat: Latencies) -> str:
    """Warpgroup 0's scheduled pass: +N for the stretch before each MMA run, then the run with
    the cycles its issue takes."""
    times = issue_times(code, p.path, machine, lat, passes=2)
    items, previous = [], 0.0
    for g in p.groups:
        start, end = times[g.positions[0]], times[g.commit + 1]
        ins = code[p.path[g.commit]]
        items.append(f"+{fmt(start - previous)}")
        items.append(f"{ins.opcode.split('.')[1]} x{len(g.positions)} {fmt(end - start)}")
        previous = end
    items.append(f"+{fmt(times[-1] - previous)}")
    return " | ".join(items) + f" = {fmt(times[-1])} per pass"


def softmax_segment(code, wg0: Pass) -> list[int]:
    """From the wait for the scores to the first value MMA."""
    score = next(g for g in wg0.groups if g.scores)
    values = next(g for g in wg0.groups if not g.scores and g.commit > score.commit)
    wait = next(pos for pos, _ in wg0.waits if pos > score.commit)
    return segment(wg0.path, wait + 1, values.positions[0])


def serial_terms(code, wg0: Pass, wg1: Pass, machine, lat, shared_bound, work) -> dict:
    """One unit with the score product waited at once: the pipe is idle while warpgroup 0 runs
    the softmax and while the block top's barrier turns over."""
    path0, path1 = wg0.path, wg1.path

    def sched(seg):
        return schedule(code, seg, machine, lat)

    score = next(g for g in wg0.groups if g.scores)
    values0 = next(g for g in wg0.groups if not g.scores and g.commit > score.commit)
    values1 = wg1.groups[0]
    score_wait = next(pos for pos, _ in wg0.waits if pos > score.commit)
    first_value = values0.positions[0]
    softmax_seg = softmax_segment(code, wg0)
    softmax = (
        sched(softmax_seg) if work == "scheduled" else additive(code, softmax_seg, machine, lat)
    )
    # The block top: warpgroup 1 finishes its values last and runs to its first barrier sync,
    # which lets warpgroup 0 go on from its own to the scores.
    wait1 = next(pos for pos, _ in wg1.waits if pos >= values1.commit)
    sync1 = positions(wg1, code, is_sync)
    sync0 = [s for s in positions(wg0, code, is_sync) if s < score.positions[0]]
    top1 = sched(segment(path1, wait1 + 1, sync1[0])) if sync1 else 0.0
    top0 = sched(segment(path0, sync0[-1] + 1 if sync0 else 0, score.positions[0]))
    issue_scores = sched(segment(path0, score.positions[0], score.commit))
    last = mma_cycles(code[path0[score.commit]], machine, shared_bound)
    v0 = group_cycles(code, values0, path0, machine, shared_bound)
    v1 = group_cycles(code, values1, path1, machine, shared_bound)
    # Warpgroup 1 issues its values once it has the probabilities: exposed only if that takes
    # longer than warpgroup 0's value product, which the pipe runs meanwhile.
    arrives = [
        pos
        for pos in positions(wg0, code, lambda i: i.base == "BAR" and ".ARV" in i.opcode)
        if score_wait < pos < first_value
    ]
    handover0 = sched(segment(path0, arrives[-1], first_value)) if arrives else 0.0
    syncs_before = [s for s in sync1 if s < values1.positions[0]]
    handover1 = sched(segment(path1, syncs_before[-1], values1.positions[0])) if syncs_before else 0
    return {
        "block top": lat.turnaround + top1 + top0,
        "scores": max(group_cycles(code, score, path0, machine, shared_bound), issue_scores + last),
        "turnaround": lat.turnaround,
        "softmax": softmax,
        "values": v0 + v1,
        "hand-over": max(0.0, handover1 - (handover0 + v0)),
    }


def overlapped_terms(code, wg0: Pass, wg1: Pass, machine, lat, shared_bound, work) -> dict:
    """One unit with the MMAs kept in flight: the pipe, the issue slots and the two warpgroups'
    own chains (with every MMA wait already satisfied) run side by side; a wait exposes a
    bubble when the turnaround plus the instructions to the next MMA outlast the younger
    groups still queued behind the one it waits for."""
    path0 = wg0.path
    u0, u1 = wg0.units, wg1.units
    if work == "scheduled":
        chain0 = schedule(code, path0, machine, lat, passes=2) / u0
    else:
        chain0 = additive(code, path0, machine, lat) / u0
    chain1 = schedule(code, wg1.path, machine, lat, passes=2) / u1
    commits = sorted(g.commit for g in wg0.groups)
    cycles = {g.commit: group_cycles(code, g, path0, machine, shared_bound) for g in wg0.groups}
    firsts = [g.positions[0] for g in wg0.groups]
    bubbles = 0.0
    for pos, n in wg0.waits:
        # Groups committed before the wait, youngest first: this pass's, then the last pass's.
        before = [c for c in reversed(commits) if c < pos] + list(reversed(commits))
        younger = sum(cycles[c] for c in before[:n])
        following = min((f for f in firsts if f > pos), default=min(firsts))
        gap = lat.turnaround + schedule(code, segment(path0, pos + 1, following), machine, lat)
        bubbles += max(0.0, gap - younger)
    return {
        "issue": len(path0) / u0 + len(wg1.path) / u1,
        "wg0 chain": chain0,
        "wg1 chain": chain1,
        "bubbles": bubbles / u0,
    }


# -- the workload --------------------------------------------------------------------------------


@dataclass
class Figures:
    gbs: float  # cache bandwidth, one query token
    gbs_hbm: bool  # ... capped by the HBM roof
    tflops: float  # two query tokens
    tflops_hbm: bool
    microseconds: list[float]  # kernel time per sequence length, one query token


def workload_figures(block_cycles: float, w: Workload, m: Machine, clock: float) -> Figures:
    """Cache bandwidth with one query token and TFLOPS with two, each capped by the HBM roof
    (the cache read once from HBM; the other row tiles' reads of it hit L2)."""
    out: dict[int, list] = {}
    for query_tokens in (1, 2):
        tiles = w.row_tiles(query_tokens)
        out[query_tokens] = []
        for tokens in w.tokens:
            blocks = w.batch * w.kv_heads * tiles * (tokens // BLOCK_TOKENS)
            compute = blocks * block_cycles / (m.sms * clock * 1e9)
            cache = w.batch * w.kv_heads * tokens * w.head_dim * w.element_bytes
            hbm = cache / (m.hbm_gbs * 1e9)
            time = max(compute, hbm)
            out[query_tokens].append(
                (
                    time,
                    cache / time / 1e9,
                    blocks * w.flop_per_block_tile / time / 1e12,
                    hbm > compute,
                )
            )
    one, two = out[1][0], out[2][0]
    return Figures(one[1], one[3], two[2], two[3], [t * 1e6 for t, _, _, _ in out[1]])


def cache_workload(short: str, w: Workload) -> Workload:
    """The workload as a kernel reads it: an FP8 cache's kernel reads one byte per channel."""
    return replace(w, element_bytes=1) if "/fp8" in short else w


def hbm_cycles(w: Workload, m: Machine, clock: float, query_tokens: int) -> float:
    """Cycles per block at which the HBM roof binds: the block's share of the cache over the
    SMs' share of the bandwidth."""
    share = BLOCK_TOKENS * w.head_dim * w.element_bytes / w.row_tiles(query_tokens)
    return share * m.sms / (m.hbm_gbs * 1e9) * clock * 1e9


# -- printing --------------------------------------------------------------------------------


def fmt(x: float) -> str:
    return f"{x:,.0f}"


def assumption_lines(m: Machine, lat: Latencies, w: Workload) -> list[str]:
    clocks = " and ".join(f"{c:g}" for c in m.clocks)
    tokens = " and ".join(f"{t:,}" for t in w.tokens)
    return [
        "Assumptions [options]:",
        f"  machine: {m.sms} SMs [--sms] at {clocks} GHz [--clock]; {m.smsps} sub-partitions per "
        "SM, each warpgroup one warp on each; a sub-partition issues at most one instruction per "
        "cycle for all its warps",
        f"  tensor pipe: {m.fma_per_cycle:,} dense bf16/fp16 FMA per cycle per SM "
        "[--fma-per-cycle], so HGMMA.64xNx16 takes N/2 cycles (`rate`); `shared` also bounds each "
        f"MMA by its shared-memory operands at {m.smem_bytes_per_cycle} B/cycle [--smem-bytes]: "
        "SS (A and B from descriptors) 2048 + 32 N bytes, RS (A in registers) 32 N",
        f"  MUFU: {m.mufu_lanes} lanes per SM [--mufu-lanes], so a warp instruction holds its "
        f"sub-partition's MUFU {m.mufu_occupancy:g} cycles",
        f"  latencies in cycles: barrier round trip {lat.barrier} [--barrier]; pipe turnaround "
        f"{lat.turnaround} [--turnaround], wherever the pipe runs empty and restarts on a warp "
        "(the last MMA's results to the released wait, the next MMA to the pipe), on top of the "
        f"instructions between; shuffle {lat.shuffle} [--shuffle]; shared load "
        f"{lat.shared_load} [--shared-load]; MUFU result {lat.mufu} [--mufu-latency]; other "
        f"scoreboarded results {lat.other}; source operands read {lat.operand_read}; global "
        "loads and async copies waited for have landed (memory enters through the HBM roof)",
        "  a warp's stretch of code: `scheduled` = the compiler's stall cycles and scoreboard "
        "waits with those latencies, the warp alone on its sub-partition (the other warpgroup's "
        "warp issues in its stall cycles); `additive` = 1 cycle per instruction + the MUFU "
        "occupancy per MUFU + a shuffle latency per shuffle + a round trip per barrier sync. "
        "Steady state: the masking of a sequence's last units is left out, other forward "
        "branches fall through (a device check's failure path is skipped), loop exits are not "
        "taken",
        f"  workload: batch {w.batch} [--batch], {w.heads} query heads on {w.kv_heads} cache "
        f"head, {tokens} cache tokens [--tokens]; 1 query token = {w.row_tiles(1)} row tiles, "
        f"2 = {w.row_tiles(2)}; time = row tiles x 64-token blocks x T / (SMs x clock), with "
        "no partition tail and no combine; GB/s = cache bytes read once "
        f"({w.head_dim} x {w.element_bytes} B per token) / time, capped by the HBM roof of "
        f"{m.hbm_gbs:,.0f} GB/s [--hbm-gbs] (the other row tiles' reads hit L2); TFLOPS with 2 "
        f"query tokens at {fmt(w.flop_per_block_tile)} flop per row tile and block",
        f"  targets: tensor busy >= {TARGETS['busy']:.0%} (tensor cycles at the FMA rate / T), "
        f">= {fmt(TARGETS['gbs'])} GB/s, >= {fmt(TARGETS['tflops'])} TFLOPS; + meets, - misses",
    ]


def loop_line(name: str, p: Pass) -> str:
    loop = p.loop
    skipped = f" ({p.skipped} of masking skipped)" if p.skipped else ""
    return (
        f"   {name} loop {loop['id']} {loop['start']}..{loop['end']}: {len(loop['indices'])} "
        f"instructions, a steady pass issues {len(p.path)}{skipped} and covers {p.units} unit(s)"
    )


def mark(ok: bool) -> str:
    return "+" if ok else "-"


def print_model(short: str, mdl: Model, m: Machine, lat: Latencies, w: Workload, out) -> None:
    p = lambda *a: print(*a, file=out)  # noqa: E731
    w = cache_workload(short, w)
    what = {
        "serial": "the score product waited at once, the softmax with the tensor pipe idle",
        "overlapped": "the MMAs kept in flight across the softmax",
    }[mdl.shape]
    p(f"== {short}: {mdl.unit_tokens}-token units, {mdl.units_per_block} per block; {what}")
    p(loop_line("wg0", mdl.wg0))
    p(loop_line("wg1", mdl.wg1))
    c = mdl.counts
    p(
        f"   per unit: {c['score MMAs']:g} score MMAs (SS), {c['wg0 value MMAs']:g} + "
        f"{c['wg1 value MMAs']:g} value MMAs (RS; wg0 + wg1); {c['wg0 instructions']:g} + "
        f"{c['wg1 instructions']:g} instructions issued per sub-partition"
    )
    p(f"   wg0 pass, scheduled: {mdl.timeline}")
    p(f"   additive {mdl.exposed} per unit")
    roof = ", ".join(
        f"{fmt(hbm_cycles(w, m, clock, 1))} at {clock:g} GHz (busy at most "
        f"{mdl.floor / hbm_cycles(w, m, clock, 1):.0%})"
        for clock in m.clocks
    )
    p(
        f"   tensor per block: {fmt(mdl.floor)} cycles at the FMA rate, {fmt(mdl.shared_floor)} "
        f"bound by shared reads; with 1 query token the HBM roof binds for T below {roof}"
    )
    if mdl.shape == "serial":
        keys = SERIAL_TERMS
        rule = "T = units per block x the sum"
    else:
        keys = OVERLAP_TERMS + ("bubbles",)
        rule = "T = units per block x (max(tensor, issue, wg0 chain, wg1 chain) + bubbles)"
    p(f"   cycles per unit; {rule}:")
    p("     tensor wg0 work " + "".join(f"{k:>11}" for k in keys) + f"{'T':>8}{'busy':>6}")
    for v in mdl.variants:
        row = "".join(f"{fmt(v.terms[k]):>11}" for k in keys)
        bound = "" if mdl.shape == "serial" else f"  {v.bound}"
        p(
            f"     {v.tensor:6} {v.work:9}{row}{fmt(mdl.block(v)):>8}{mdl.busy(v):5.0%}"
            f"{mark(mdl.busy(v) >= TARGETS['busy'])}{bound}"
        )
    p("   the central cases (HBM: capped by the roof; else set by T):")
    for v in mdl.variants:
        cells = []
        for clock in m.clocks:
            f = workload_figures(mdl.block(v), w, m, clock)
            cells.append(
                f"{clock:g} GHz {fmt(f.gbs):>5} GB/s{mark(f.gbs >= TARGETS['gbs'])}"
                f"{' HBM' if f.gbs_hbm else '    '} {fmt(f.tflops):>5} TFLOPS"
                f"{mark(f.tflops >= TARGETS['tflops'])}{' HBM' if f.tflops_hbm else ''}"
            )
        p(f"     {v.tensor:6} {v.work:9} " + " | ".join(cells))
    times = [workload_figures(mdl.block(v), w, m, m.clocks[0]).microseconds for v in mdl.variants]
    spans = ", ".join(
        f"{tok:,} tokens {min(t[k] for t in times):,.0f}-{max(t[k] for t in times):,.0f} us"
        for k, tok in enumerate(w.tokens)
    )
    p(f"   kernel time, 1 query token, at {m.clocks[0]:g} GHz: {spans}")


def models_of(binary: Path, cuobjdump, m: Machine, lat: Latencies) -> list[tuple[str, Model]]:
    sass, _ = sr.disassemble(binary, cuobjdump)
    functions = sr.parse_sass(sass)
    if not functions:
        sys.exit(f"decode_model: {binary} holds no SASS")
    names = sr.demangle(sorted({n for n, _ in functions}))
    found: dict[str, Model] = {}
    for mangled, raw in functions:
        short = sr.short_name(names.get(mangled, mangled))
        if short.startswith("decode") and short not in found:
            mdl = model_kernel(sr.strip_padding(list(raw)), m, lat)
            if mdl is not None:
                found[short] = mdl
    return [(s, found[s]) for s in sorted(found, key=sr.kernel_order)]


def signature(mdl: Model) -> tuple:
    """What two kernels' models must share to print once."""
    return (
        mdl.shape,
        mdl.unit_tokens,
        tuple(mdl.counts.values()),
        tuple(round(v.unit, 3) for v in mdl.variants),
    )


def main(argv: list[str] | None = None) -> int:
    d_m, d_l, d_w = Machine(), Latencies(), Workload()
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "binaries",
        nargs="*",
        type=Path,
        help="a .so, fatbinary or .cubin with sm_90a code, or several to compare (default: the "
        "sm_90a build in torch-ext/vexel_mla)",
    )
    add = parser.add_argument
    add("--sms", type=int, default=d_m.sms)
    add("--clock", type=float, nargs="+", default=list(d_m.clocks), metavar="GHZ")
    add("--fma-per-cycle", type=int, default=d_m.fma_per_cycle)
    add("--smem-bytes", type=int, default=d_m.smem_bytes_per_cycle, help="per cycle per SM")
    add("--mufu-lanes", type=int, default=d_m.mufu_lanes)
    add("--hbm-gbs", type=float, default=d_m.hbm_gbs)
    add("--barrier", type=int, default=d_l.barrier, metavar="CYCLES")
    add("--turnaround", type=int, default=d_l.turnaround, metavar="CYCLES")
    add("--shuffle", type=int, default=d_l.shuffle, metavar="CYCLES")
    add("--shared-load", type=int, default=d_l.shared_load, metavar="CYCLES")
    add("--mufu-latency", type=int, default=d_l.mufu, metavar="CYCLES")
    add("--batch", type=int, default=d_w.batch)
    add("--heads", type=int, default=d_w.heads, help="query heads on the cache head")
    add("--tokens", type=int, nargs="+", default=list(d_w.tokens), help="cache tokens per sequence")
    add("--cuobjdump", type=Path, metavar="PATH", help="the cuobjdump to run")
    args = parser.parse_args(argv)

    m = Machine(
        sms=args.sms,
        clocks=tuple(args.clock),
        fma_per_cycle=args.fma_per_cycle,
        smem_bytes_per_cycle=args.smem_bytes,
        mufu_lanes=args.mufu_lanes,
        hbm_gbs=args.hbm_gbs,
    )
    lat = Latencies(
        barrier=args.barrier,
        turnaround=args.turnaround,
        shuffle=args.shuffle,
        shared_load=args.shared_load,
        mufu=args.mufu_latency,
    )
    w = Workload(batch=args.batch, heads=args.heads, tokens=tuple(args.tokens))
    binaries = args.binaries or [sr.default_binary()]
    for binary in binaries:
        if not binary.is_file():
            sys.exit(f"decode_model: {binary} is not a file")
    for line in assumption_lines(m, lat, w):
        print(line)
    summary = []
    for binary in binaries:
        print(f"\nModel of {binary}")
        shown: dict[tuple, str] = {}
        for short, mdl in models_of(binary, args.cuobjdump, m, lat):
            twin = shown.setdefault(signature(mdl), short)
            if twin != short:
                print(f"== {short}: as {twin} (same loops, same figures)")
                continue
            print_model(short, mdl, m, lat, w, sys.stdout)
            summary.append((binary.name, short, mdl))
    if len(binaries) > 1:
        print(
            f"\nSide by side: T per block and tensor busy (GB/s, G cache tokens/s with 1 query "
            f"token, TFLOPS at {m.clocks[0]:g} GHz)"
        )
        head = "".join(f"{v.tensor + ' / ' + v.work:>36}" for v in summary[0][2].variants)
        print(f"  {'':49}{head}")
        print(f"  {'':49}" + f"{'T  busy   GB/s tok/s TFLOPS':>36}" * len(summary[0][2].variants))
        for name, short, mdl in summary:
            cells = ""
            cw = cache_workload(short, w)
            for v in mdl.variants:
                f = workload_figures(mdl.block(v), cw, m, m.clocks[0])
                tokens = f.gbs / (cw.head_dim * cw.element_bytes)
                cells += (
                    f"{fmt(mdl.block(v)):>10} {mdl.busy(v):4.0%} {fmt(f.gbs):>6} {tokens:6.2f}"
                    f"{fmt(f.tflops):>7}"
                )
            print(f"  {name[:22]:22} {short:26}{cells}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:  # a pager or head that stopped reading
        sys.stderr.close()
        sys.exit(0)
