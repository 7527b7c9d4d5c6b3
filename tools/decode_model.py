"""A cycle model of the decode kernels of an sm_90a build, from their SASS: per 64-token cache
block and 64-row query tile, the shared-memory bytes each warpgroup moves, its instructions and
MMAs, and the bounds they set (HBM, shared memory, tensor cores, issue, the softmax chain); then,
for a table of decode batches, the steady and the end-to-end cache bandwidth, TFLOPS and cache
tokens per second, the end to end with the partition tail, each piece's fill and epilogue and
the combine kernel. There is no GPU here to measure: every figure the model rests on is an
option and is printed with the numbers, so that two builds can be compared and a kernel change
re-checked.

    .venv/bin/python tools/decode_model.py                  the model of the built sm_90a .so
    .venv/bin/python tools/decode_model.py OLD.so NEW.so    each, then the two side by side
    .venv/bin/python tools/decode_model.py --json           one JSON record per case instead
    .venv/bin/python tools/decode_model.py --variants       also under other assumptions

What is read from the SASS: warpgroup 0's loop (the smallest holding score MMAs) and warpgroup
1's (the smallest holding value MMAs and no score MMA), the steady pass of each (steady_paths),
the pipeline unit (the score MMA's N) and the units a pass covers, every MMA's shape and operand
source, every shared-memory access and its width, the instructions issued, and the compiler's
scheduling controls (stall cycles, scoreboards), which give the cycles warpgroup 0 needs to
issue its pass.

Disassembly as in tools/sass_report.py (cuobjdump and nvdisasm in this environment or on PATH).
"""

import argparse
import importlib
import json
import re
import sys
from collections import Counter
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sr = importlib.import_module("sass_report")


# -- the figures the model rests on -----------------------------------------------------------


@dataclass(frozen=True)
class Machine:
    sms: int = 132
    clock: float = 1.755  # GHz
    smsps: int = 4  # sub-partitions per SM; a warpgroup has one warp on each
    flop_per_cycle: int = 4096  # dense 16-bit MMA per SM: m64nNk16 in N / 2 cycles
    smem_bytes_per_cycle: int = 128  # per SM, shared by every user
    mufu_lanes: int = 16  # per SM
    hbm_gbs: float = 3350.0
    hbm_efficiency: float = 0.9
    stalls: float = 0.05  # on top of the SM-side bounds
    warp: int = 32

    @property
    def hz(self) -> float:
        return self.clock * 1e9

    @property
    def hbm_bytes_per_s(self) -> float:
        return self.hbm_gbs * 1e9 * self.hbm_efficiency

    @property
    def hbm_bytes_per_cycle(self) -> float:
        """One SM's share of the HBM bandwidth."""
        return self.hbm_bytes_per_s / self.sms / self.hz

    @property
    def mufu_occupancy(self) -> float:
        """Cycles one warp instruction holds its sub-partition's MUFU."""
        return self.warp / (self.mufu_lanes / self.smsps)


@dataclass(frozen=True)
class Latencies:
    barrier: int = 30  # named barrier: the last arrival to the waiting warp issuing again
    shuffle: int = 30
    shared_load: int = 30
    mufu: int = 20  # issue to result
    other: int = 20  # other variable-latency results a scoreboard waits for (S2R, LDC, fences)
    operand_read: int = 4  # a store's or barrier's source registers read, their scoreboard free
    first_load: int = 1000  # a piece's query tile and first slice from HBM, nothing in flight


@dataclass(frozen=True)
class Workload:
    batch: int = 128
    kv_heads: int = 1
    q_tokens: tuple[int, ...] = (1, 2)
    heads: tuple[int, ...] = (16, 64, 128)  # query heads on the cache head
    seqlens: tuple[int, ...] = (4096, 8192)
    tile_rows: int = 64
    block_tokens: int = 64  # a cache page: the scheduler's unit and the per-block figures'
    head_dim: int = 576
    value_dim: int = 512
    fixed_overhead_blocks: int = 5  # the scheduler's charge per piece
    max_partitions: int = 160


# The cache types of the cases: the kernel that reads each (sass_report's short name) and the
# cache bytes per channel in HBM.
CACHES = {"bf16": ("decode bf16 non-causal", 2), "fp8": ("decode bf16/fp8 non-causal", 1)}


@dataclass(frozen=True)
class Case:
    cache: str
    q_tokens: int
    heads: int
    seqlen: int

    @property
    def rows(self) -> int:
        return self.q_tokens * self.heads

    @property
    def element_bytes(self) -> int:
        return CACHES[self.cache][1]


def cases(w: Workload) -> list[Case]:
    return [
        Case(cache, q, h, n)
        for cache in CACHES
        for q in w.q_tokens
        for h in w.heads
        for n in w.seqlens
    ]


# bf16 cache, 128 heads: (steady, end to end) GB/s with 1 query token, TFLOPS with 2; FP8
# cache, 1 query token: its cache tokens/s over the bf16 cache's, by heads.
TARGETS = {"gbps": (3000.0, 2800.0), "tflops": (780.0, 700.0)}
FP8_RATIO_TARGETS = {16: 1.8, 64: 1.8, 128: 1.15}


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
        return 0  # the loader runs ahead: data waited for has landed
    return lat.other


def is_sync(ins: sr.Instruction) -> bool:
    return ins.base == "BAR" and ".SYNC" in ins.opcode and not ins.never


def issue_times(code, path, machine: Machine, lat: Latencies, passes: int = 1) -> list[float]:
    """When one warp issues each instruction of `path` (indices into `code`) alone on its
    sub-partition, from the start of the last pass, and last when the pass ends: each
    instruction issues after the previous one's stall, once the scoreboards it waits for are
    free and, for a MUFU, the sub-partition's MUFU is; a barrier sync costs a round trip (the
    other side assumed there), MMA and async-copy waits nothing. With passes > 1, results
    waited for in the next pass are accounted for."""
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


def schedule(code, path, machine: Machine, lat: Latencies) -> float:
    """Cycles one warp takes to issue `path` in steady state; see issue_times."""
    return issue_times(code, path, machine, lat, passes=2)[-1] if path else 0.0


def additive(code, path, machine: Machine, lat: Latencies) -> float:
    """One cycle per instruction, plus every MUFU's occupancy, every shuffle's latency and a
    round trip per barrier sync."""
    run = [code[i] for i in path if not code[i].never]
    mufu = sum(1 for ins in run if ins.base == "MUFU")
    shuffles = sum(1 for ins in run if ins.base == "SHFL")
    syncs = sum(1 for ins in run if is_sync(ins))
    return len(path) + mufu * machine.mufu_occupancy + shuffles * lat.shuffle + syncs * lat.barrier


# -- MMAs and shared-memory traffic ------------------------------------------------------------


def is_mma(ins: sr.Instruction) -> bool:
    return ins.base == "HGMMA" and not ins.never


def is_value(ins: sr.Instruction) -> bool:
    """A value MMA: it reads the cache tile, token-major, as an MN-major B (`.tnspB`); a score
    MMA reads it K-major."""
    return ".tnspB" in ins.operands


def is_score(ins: sr.Instruction) -> bool:
    return is_mma(ins) and not is_value(ins)


def a_from_shared(ins: sr.Instruction) -> bool:
    """A from a descriptor (`HGMMA R152, gdesc[UR8], ...`, the SS form) rather than registers
    (`HGMMA R24, R152, gdesc[UR8], ...`, RS)."""
    operands = [o.strip() for o in ins.operands.split(",")]
    return len(operands) > 1 and operands[1].startswith("gdesc")


def mma_shape(ins: sr.Instruction) -> tuple[int, int, int]:
    m, n, k = ins.opcode.split(".")[1].split("x")
    return int(m), int(n), int(k)


def mma_kind(ins: sr.Instruction) -> str:
    """score 64x32x16 RS, value 64x256x16 RS, ..."""
    source = "SS" if a_from_shared(ins) else "RS"
    return f"{'value' if is_value(ins) else 'score'} {ins.opcode.split('.')[1]} {source}"


def operand_element_bytes(ins: sr.Instruction) -> int:
    mods = ins.opcode.split(".")
    if "E4M3" in mods or "E5M2" in mods:
        return 1
    return 4 if "TF32" in mods else 2


def operand_bytes(ins: sr.Instruction) -> int:
    """Shared-memory bytes one warpgroup MMA reads: A (when from shared) and B."""
    m, n, k = mma_shape(ins)
    return ((m * k if a_from_shared(ins) else 0) + n * k) * operand_element_bytes(ins)


def mma_cycles(ins: sr.Instruction, machine: Machine, operand_bound: bool) -> float:
    """At the tensor rate, and with `operand_bound` no faster than its shared operands read."""
    m, n, k = mma_shape(ins)
    rate = 2 * m * n * k / machine.flop_per_cycle
    if not operand_bound:
        return rate
    return max(rate, operand_bytes(ins) / machine.smem_bytes_per_cycle)


PLAIN_SHARED = ("STS", "LDS", "STSM", "LDSM")
CATEGORIES = ("score MMAs", "value MMAs", "async copies", "exchange", "own stores", "own loads")


def shared_bytes(ins: sr.Instruction, machine: Machine) -> int:
    """Shared-memory bytes one warpgroup moves with the instruction: an MMA's operands; a
    copy, store or load of W bytes per lane over its warps; 128 bytes per 8x8 matrix and warp
    of a matrix store or load (.x4: 512)."""
    if ins.never:
        return 0
    if ins.base == "HGMMA":
        return operand_bytes(ins)
    warps = machine.smsps
    if ins.base in ("LDGSTS", "STS", "LDS"):
        return sr.local_bytes(ins) * machine.warp * warps  # the width modifier, as for STL/LDL
    if ins.base in ("STSM", "LDSM"):
        last = ins.opcode.split(".")[-1]
        return 128 * (int(last) if last in ("1", "2", "4") else 1) * warps
    return 0


def is_store(ins: sr.Instruction) -> bool:
    return ins.base in ("STS", "STSM")


def shared_offset(ins: sr.Instruction) -> int:
    """The immediate offset of the shared address: [R227+0x36000] -> 0x36000, [R10] -> 0."""
    address = ins.operands.partition("[")[2].partition("]")[0].replace(" ", "")
    found = re.search(r"(-?)0x([0-9a-fA-F]+)$", address)
    return int(found.group(1) + found.group(2), 16) if found else 0


def category(ins: sr.Instruction, exchange: set[tuple[bool, int]]) -> str:
    """What the bytes are for. `exchange`: (store?, offset) of the accesses that meet one of the
    other warpgroup at its address offset, a store of one side and a load of the other."""
    if ins.base == "HGMMA":
        return "value MMAs" if is_value(ins) else "score MMAs"
    if ins.base == "LDGSTS":
        return "async copies"
    if (is_store(ins), shared_offset(ins)) in exchange:
        return "exchange"
    return "own stores" if is_store(ins) else "own loads"


def exchange_of(code, mine: list[int], other: list[int]) -> set[tuple[bool, int]]:
    """The (store?, offset) of this warpgroup's plain shared accesses that the other one
    accesses the other way at the same offset."""
    theirs = {
        (not is_store(code[i]), shared_offset(code[i]))
        for i in other
        if code[i].base in PLAIN_SHARED and not code[i].never
    }
    return {
        (is_store(code[i]), shared_offset(code[i]))
        for i in mine
        if code[i].base in PLAIN_SHARED and (is_store(code[i]), shared_offset(code[i])) in theirs
    }


# -- the loops and their steady passes ---------------------------------------------------------

MEMORY = {"LDG", "STG", "LD", "ST", "LDS", "STS", "LDL", "STL", "LDGSTS", "LDSM", "STSM"}
MEMORY |= {"ATOM", "ATOMG", "ATOMS", "RED", "REDG"}
WORK = {"HGMMA", "BAR", "LDS", "STS", "LDSM", "STSM", "LDGSTS", "LDGDEPBAR", "DEPBAR"}
COPY_WAITS = {"LDGDEPBAR", "DEPBAR"}
MAX_PATHS = 256


def masks_scores(code, region) -> bool:
    """A region that sets score registers to -inf (FSEL Rn, Rn, -INF): the masking of a
    piece's partial slice (or the causal diagonal), not in steady state."""
    count = 0
    for i in region:
        ins = code[i]
        ops = [o.strip() for o in ins.operands.split(",")]
        if ins.base == "FSEL" and len(ops) > 2 and ops[0] == ops[1] and ops[2] == "-INF":
            count += 1
    return count >= 4


def records_a_violation(code, region) -> bool:
    """A device check's failure path: its first memory access claims the launch's violation
    record with a compare-and-swap, or it traps before any."""
    for i in region:
        ins = code[i]
        if ins.never:
            continue
        if ins.base == "BPT":
            return True
        if ins.base in MEMORY:
            return ins.base.startswith("ATOM") and ".CAS" in ins.opcode
    return False


def work_in(code, region) -> set[str]:
    """The region's work: MMAs, barriers, shared memory, async copies and their waits, and
    global loads of 8 bytes or more (the cache, not a page index)."""
    found = set()
    for i in region:
        ins = code[i]
        if ins.never:
            continue
        if ins.base in WORK:
            found.add(ins.base)
        elif ins.base == "LDG" and sr.local_bytes(ins) >= 8:
            found.add("LDG")
    return found


def branch_kind(code, region) -> str:
    """What a steady pass does at a forward branch over `region`: `skip` a masking or a failure
    path; `either` way at a choice of async-copy waits or around scalar work that only some
    passes do (a page index); else `fall` through into the work."""
    if masks_scores(code, region) or records_a_violation(code, region):
        return "skip"
    work = work_in(code, region)
    if not work or (work <= COPY_WAITS and "DEPBAR" in work):
        return "either"
    return "fall"


def waits_match_commits(code, path) -> bool:
    """Every async-copy wait of the pass leaves as many groups in flight as the pass commits:
    a unit is waited for while the copies of one pass after it are still landing."""
    commits = sum(1 for i in path if code[i].base == "LDGDEPBAR" and not code[i].never)
    return all(
        sr.waited_count(code[i]) == commits
        for i in path
        if code[i].base == "DEPBAR" and not code[i].never
    )


def steady_paths(code, loop: dict) -> tuple[list[list[int]], int]:
    """The shortest and the longest pass (instruction indices, in order) the loop body issues in
    steady state, and the masking instructions it skips. From the header: a branch that leaves
    the loop, or closes an inner one, is not taken; a branch over a masking region or a device
    check's failure path is; at a choice of async-copy waits the pass takes the wait that
    leaves its own commits in flight; a stretch of scalar work that only some passes do (no
    MMA, barrier, shared memory, async copy or vector load) is taken by the longest pass and
    skipped by the shortest; other forward branches fall through into their work. The pass ends
    at the branch back to the header."""
    members = set(loop["indices"])
    first = loop["indices"][0]
    position = {ins.addr: i for i, ins in enumerate(code)}
    found: list[tuple[list[int], int]] = []
    pending: list[tuple[int, list[int], int]] = [(first, [], 0)]
    while pending and len(found) < MAX_PATHS:
        i, path, skipped = pending.pop()
        while i in members:
            ins = code[i]
            path.append(i)
            if ins.base == "EXIT" and not sr.conditional(ins):
                break
            if ins.base != "BRA" or ins.never:
                i += 1
                continue
            target = position.get(ins.target())
            if target == first:
                found.append((path, skipped))
                break
            if target is None or target not in members or target <= i:
                if not sr.conditional(ins):
                    break
                i += 1
                continue
            if not sr.conditional(ins):
                i = target
                continue
            region = range(i + 1, target)
            kind = branch_kind(code, region)
            if kind == "skip":
                skipped += len(region) if masks_scores(code, region) else 0
                i = target
                continue
            if kind == "either":
                pending.append((target, list(path), skipped))
            i += 1
    steady = [f for f in found if waits_match_commits(code, f[0])] or found
    if not steady:
        return [], 0
    steady.sort(key=lambda f: len(f[0]))
    shortest, longest = steady[0], steady[-1]
    paths = [shortest[0]] if len(shortest[0]) == len(longest[0]) else [shortest[0], longest[0]]
    return paths, longest[1]


@dataclass
class Group:
    """A commit group of MMAs: their positions in a pass, up to the one that commits (gsb0)."""

    positions: list[int]
    scores: bool  # of the score product


def mma_groups(code, path) -> list[Group]:
    groups, run = [], []
    for pos, i in enumerate(path):
        if is_mma(code[i]):
            run.append(pos)
            if "gsb0" in code[i].operands:
                groups.append(Group(run, is_score(code[path[run[0]]])))
                run = []
    return groups


@dataclass
class Warpgroup:
    """A warpgroup's loop and its steady passes."""

    loop: dict
    paths: list[list[int]]  # the shortest and the longest steady pass, one when they agree
    skipped: int  # masking instructions the steady pass leaves out
    units: int = 1  # pipeline units one pass covers

    def per_unit(self, f) -> float:
        """f of a pass, per unit: the mean of the shortest and the longest pass."""
        return sum(f(p) for p in self.paths) / len(self.paths) / self.units


def summed(code, amount):
    """The sum of amount(ins) over a path."""
    return lambda path: sum(amount(code[i]) for i in path)


def tally(code, g: Warpgroup, key, amount=lambda ins: 1) -> dict[str, float]:
    """Per unit, the sum of amount(ins) by key(ins) over a pass (the mean of the shortest and
    the longest); an instruction of a false key or no amount is left out."""
    totals: Counter = Counter()
    for path in g.paths:
        for i in path:
            if key(code[i]) and amount(code[i]):
                totals[key(code[i])] += amount(code[i])
    return {k: v / len(g.paths) / g.units for k, v in sorted(totals.items())}


def find_loops(code) -> tuple[dict, dict] | None:
    """Warpgroup 0's loop (the smallest holding score MMAs) and warpgroup 1's (the smallest
    holding value MMAs and no score MMA)."""
    loops = sr.find_loops(code)

    def holds(loop, test):
        return any(test(code[i]) for i in loop["indices"])

    wg0 = [lp for lp in loops if holds(lp, is_score)]
    wg1 = [lp for lp in loops if holds(lp, is_value) and not holds(lp, is_score)]
    if not wg0 or not wg1:
        return None
    smallest = lambda ls: min(ls, key=lambda lp: len(lp["indices"]))  # noqa: E731
    return smallest(wg0), smallest(wg1)


# -- a kernel's model ------------------------------------------------------------------------


@dataclass
class Kernel:
    """A decode kernel's steady loop, per 64-token block and 64-row tile unless said."""

    name: str
    registers: int | None
    wgs: tuple[Warpgroup, Warpgroup]
    unit_tokens: int
    units_per_block: int
    mmas: list[dict[str, float]]  # per warpgroup: "score 64x32x16 RS" -> MMAs per unit
    instructions: list[float]  # per warpgroup, per unit
    smem: list[dict[str, float]]  # per warpgroup: category -> bytes per block
    mma_smem: float  # bytes per block the MMAs read
    tensor: dict[bool, float]  # each MMA bound by its operands too? -> cycles per block
    issue: float  # cycles per block on each sub-partition
    chain: dict[str, float]  # "scheduled"/"additive" -> warpgroup 0's cycles per block
    first_scores: float  # cycles of one unit's score product, bound by its operands
    timeline: str

    @property
    def smem_total(self) -> float:
        return sum(sum(s.values()) for s in self.smem)


def model_kernel(name, code, registers, m: Machine, lat: Latencies, w: Workload) -> Kernel | None:
    loops = find_loops(code)
    if loops is None:
        return None
    wgs = []
    for loop in loops:
        paths, skipped = steady_paths(code, loop)
        if not paths:
            return None
        wgs.append(Warpgroup(loop, paths, skipped))
    wg0, wg1 = wgs
    scores = [i for i in wg0.paths[0] if is_score(code[i])]
    if not scores:
        return None
    unit_tokens = mma_shape(code[scores[0]])[1]
    units_per_block = max(w.block_tokens // unit_tokens, 1)
    wg0.units = max(sum(1 for g in mma_groups(code, wg0.paths[0]) if g.scores), 1)
    # A unit's value product spans value_dim columns over unit_tokens of K, shared by both.
    value_nk = summed(code, lambda ins: is_value(ins) and mma_shape(ins)[1] * mma_shape(ins)[2])
    rest = unit_tokens * w.value_dim - wg0.per_unit(value_nk)
    wg1.units = max(round(value_nk(wg1.paths[0]) / rest), 1) if rest > 0 else 1

    smem = []
    for me, other in ((wg0, wg1), (wg1, wg0)):
        exchange = exchange_of(code, me.paths[-1], [i for p in other.paths for i in p])
        moved = tally(
            code, me, lambda ins: category(ins, exchange), lambda ins: shared_bytes(ins, m)
        )
        smem.append({c: moved.get(c, 0.0) * units_per_block for c in CATEGORIES})

    def mma_time(bound: bool, test=is_mma):
        return summed(code, lambda ins: test(ins) and mma_cycles(ins, m, bound))

    return Kernel(
        name=name,
        registers=registers,
        wgs=(wg0, wg1),
        unit_tokens=unit_tokens,
        units_per_block=units_per_block,
        mmas=[tally(code, g, lambda ins: is_mma(ins) and mma_kind(ins)) for g in wgs],
        instructions=[g.per_unit(len) for g in wgs],
        smem=smem,
        mma_smem=sum(s["score MMAs"] + s["value MMAs"] for s in smem),
        tensor={
            b: sum(g.per_unit(mma_time(b)) for g in wgs) * units_per_block for b in (True, False)
        },
        issue=sum(g.per_unit(len) for g in wgs) * units_per_block,
        chain={
            "scheduled": wg0.per_unit(lambda p: schedule(code, p, m, lat)) * units_per_block,
            "additive": wg0.per_unit(lambda p: additive(code, p, m, lat)) * units_per_block,
        },
        first_scores=wg0.per_unit(mma_time(True, is_score)),
        timeline=timeline(code, wg0.paths[-1], m, lat),
    )


def timeline(code, path, machine: Machine, lat: Latencies) -> str:
    """Warpgroup 0's scheduled pass: +N for the stretch before each commit group, then the
    group with the cycles its issue takes."""
    times = issue_times(code, path, machine, lat, passes=2)
    items, previous = [], 0.0
    for group in mma_groups(code, path):
        start, end = times[group.positions[0]], times[group.positions[-1] + 1]
        shapes = Counter(code[path[p]].opcode.split(".")[1] for p in group.positions)
        items.append(f"+{fmt(start - previous)}")
        items.append(" + ".join(f"{s} x{n}" for s, n in shapes.items()) + f" {fmt(end - start)}")
        previous = end
    items.append(f"+{fmt(times[-1] - previous)}")
    return " | ".join(items) + f" = {fmt(times[-1])} per pass"


# -- the cases --------------------------------------------------------------------------------


@dataclass(frozen=True)
class Variant:
    """Which assumptions set the SM-side bounds."""

    name: str
    operand_bound: bool  # each MMA also bound by its shared operand reads
    shared: str  # the shared-memory bound counts "all" traffic, the "mma" operands, or "none"
    chain: str  # warpgroup 0's chain "scheduled" from the controls, or "additive"


HEADLINE = Variant("headline", True, "all", "scheduled")
VARIANTS = (
    HEADLINE,
    Variant("MMAs at the tensor rate, no shared bound", False, "none", "scheduled"),
    Variant("shared bound of the MMA operands only", True, "mma", "scheduled"),
    Variant("additive chain", True, "all", "additive"),
)


def sm_bounds(k: Kernel, m: Machine, v: Variant) -> dict[str, float]:
    """Cycles per block and tile on the SM's side, before stalls."""
    smem = {"all": k.smem_total, "mma": k.mma_smem, "none": 0.0}[v.shared]
    return {
        "shared memory": smem / m.smem_bytes_per_cycle,
        "tensor": k.tensor[v.operand_bound],
        "issue": k.issue,
        "chain": k.chain[v.chain],
    }


@dataclass(frozen=True)
class Piece:
    seq: int
    blocks: int
    split: bool  # a part of its sequence: fp32 split rows for the combine


def partition_pieces(blocks: list[int], partitions: int, overhead: int) -> list[list[Piece]]:
    """The pieces of each partition as the device scheduler cuts the batch (vexel_mla/
    metadata.cu): a partition takes up to the batch's cost (each sequence's blocks and one
    overhead) spread evenly, rounded up, plus one overhead; a sequence that does not fit is cut
    at what remains after its overhead, and goes on in the next partition."""
    payload = -(-sum(b + overhead for b in blocks) // partitions) + overhead
    seq, block, out = 0, 0, []
    for _ in range(partitions):
        pieces, remain = [], payload
        while seq < len(blocks):
            rest = blocks[seq] - block
            if remain >= rest + overhead:
                pieces.append(Piece(seq, rest, rest != blocks[seq]))
                remain -= rest + overhead
                seq, block = seq + 1, 0
            else:
                if remain > overhead:
                    pieces.append(Piece(seq, remain - overhead, True))
                    block += remain - overhead
                break
        out.append(pieces)
    return out


def row_tiles(case: Case, w: Workload) -> int:
    return -(-case.rows // w.tile_rows)


def partitions_of(case: Case, m: Machine, w: Workload) -> int:
    """As the library sets them: the SMs over the (kv heads, row tiles) of one partition, so
    that the grid is one wave; at most the combine's cap."""
    return min(m.sms // (w.kv_heads * row_tiles(case, w)), w.max_partitions)


@dataclass
class Result:
    case: Case
    tiles: int
    partitions: int
    bounds: dict[str, float]  # cycles per block and tile, stalls included
    block: float  # the largest
    bound: str
    steady: float  # seconds
    decode: float  # seconds, end to end
    combine: float  # seconds
    smem_bytes: float  # per block and tile

    @property
    def end_to_end(self) -> float:
        return self.decode + self.combine


def evaluate(case: Case, k: Kernel, m: Machine, lat: Latencies, w: Workload, v: Variant) -> Result:
    tiles = row_tiles(case, w)
    partitions = partitions_of(case, m, w)
    if partitions < 1:
        sys.exit(f"decode_model: {tiles} row tiles x {w.kv_heads} kv heads exceed {m.sms} SMs")
    block_bytes = w.block_tokens * w.head_dim * case.element_bytes
    bounds = {"HBM": block_bytes / tiles / m.hbm_bytes_per_cycle}
    bounds |= {name: c * (1 + m.stalls) for name, c in sm_bounds(k, m, v).items()}
    bound = max(bounds, key=bounds.get)
    t = bounds[bound]
    blocks = [-(-case.seqlen // w.block_tokens)] * w.batch
    work = sum(blocks) * w.kv_heads * tiles * t
    # End to end: the slowest partition of one wave, each piece with its fill and epilogue.
    fill = lat.first_load + k.first_scores
    tile_rows = min(w.tile_rows, case.rows)

    def epilogue(p: Piece) -> float:
        out = tile_rows * (w.value_dim * (4 if p.split else 2) + 4)  # rows and log-sum-exp
        return out / m.hbm_bytes_per_cycle

    pieces = partition_pieces(blocks, partitions, w.fixed_overhead_blocks)
    slowest = max(sum(fill + p.blocks * t + epilogue(p) for p in ps) for ps in pieces)
    splits = Counter(p.seq for ps in pieces for p in ps if p.split)
    rows = case.rows * w.kv_heads
    # Each split row and its log-sum-exp read, the output row and its log-sum-exp written.
    combine = sum(rows * (n * (w.value_dim * 4 + 4) + w.value_dim * 2 + 4) for n in splits.values())
    return Result(
        case=case,
        tiles=tiles,
        partitions=partitions,
        bounds=bounds,
        block=t,
        bound=bound,
        steady=work / m.sms / m.hz,
        decode=slowest / m.hz,
        combine=combine / m.hbm_bytes_per_s,
        smem_bytes=k.smem_total,
    )


def cache_bytes(case: Case, w: Workload) -> float:
    return w.batch * w.kv_heads * case.seqlen * w.head_dim * case.element_bytes


def flop(case: Case, w: Workload) -> float:
    return 2 * case.rows * w.kv_heads * (w.head_dim + w.value_dim) * case.seqlen * w.batch


def record(r: Result, w: Workload) -> dict:
    c = r.case
    return {
        "cache": c.cache,
        "q_tokens": c.q_tokens,
        "heads": c.heads,
        "seqlen": c.seqlen,
        "kernel": CACHES[c.cache][0],
        "row_tiles": r.tiles,
        "partitions": r.partitions,
        "bound": r.bound,
        "cycles_per_block": r.block,
        "bounds": r.bounds,
        "gbps_steady": cache_bytes(c, w) / r.steady / 1e9,
        "gbps_end_to_end": cache_bytes(c, w) / r.end_to_end / 1e9,
        "tflops_steady": flop(c, w) / r.steady / 1e12,
        "tflops_end_to_end": flop(c, w) / r.end_to_end / 1e12,
        "tokens_per_s": w.batch * c.seqlen / r.end_to_end,
        "microseconds_end_to_end": r.end_to_end * 1e6,
        "combine_microseconds": r.combine * 1e6,
        "smem_bytes_per_block": r.smem_bytes,
    }


def results(kernels: dict[str, Kernel], m, lat, w, v: Variant) -> list[Result]:
    return [
        evaluate(c, kernels[CACHES[c.cache][0]], m, lat, w, v)
        for c in cases(w)
        if CACHES[c.cache][0] in kernels
    ]


def fp8_ratios(records: list[dict]) -> dict[tuple, float]:
    """(q_tokens, heads, seqlen) -> the FP8 cache's tokens/s over the 16-bit cache's."""
    by = {(r["cache"], r["q_tokens"], r["heads"], r["seqlen"]): r["tokens_per_s"] for r in records}
    return {
        key[1:]: by[key] / by[("bf16",) + key[1:]]
        for key in by
        if key[0] == "fp8" and ("bf16",) + key[1:] in by
    }


def target_lines(records: list[dict]) -> list[str]:
    """The targets, + met, - missed."""
    lines = []
    for r in records:
        if r["cache"] != "bf16" or r["heads"] != 128 or r["q_tokens"] not in (1, 2):
            continue
        key, unit = ("gbps", "GB/s") if r["q_tokens"] == 1 else ("tflops", "TFLOPS")
        cells = [
            f"{when} {fmt(r[f'{key}_{field}'])} {mark(r[f'{key}_{field}'] >= goal)} (>= {fmt(goal)})"
            for when, field, goal in zip(
                ("steady", "end to end"), ("steady", "end_to_end"), TARGETS[key]
            )
        ]
        lines.append(
            f"  bf16, {r['q_tokens']} query token(s), 128 heads, {r['seqlen']:,} tokens, {unit}: "
            + ", ".join(cells)
        )
    for (q, heads, seqlen), ratio in sorted(fp8_ratios(records).items()):
        goal = FP8_RATIO_TARGETS.get(heads)
        if q == 1 and goal is not None:
            lines.append(
                f"  fp8 / bf16 cache tokens/s, 1 query token, {heads} heads, {seqlen:,} tokens: "
                f"{ratio:.2f}x {mark(ratio >= goal)} (>= {goal:g}x)"
            )
    return lines


# -- printing --------------------------------------------------------------------------------


def fmt(x: float) -> str:
    return f"{x:,.0f}"


def mark(ok: bool) -> str:
    return "+" if ok else "-"


def assumption_lines(m: Machine, lat: Latencies, w: Workload) -> list[str]:
    seqlens = " and ".join(f"{n:,}" for n in w.seqlens)
    return [
        "Assumptions [options]:",
        f"  machine: {m.sms} SMs [--sms] at {m.clock:g} GHz [--clock], one decode block each; "
        f"{m.smsps} sub-partitions per SM, a warpgroup one warp on each",
        f"  tensor: {m.flop_per_cycle:,} dense 16-bit FLOP per cycle per SM [--flop-per-cycle] "
        "(m64nNk16 in N / 2 cycles), each MMA also no faster than its shared operands read: "
        "A from shared 64 x 16 x 2 B (SS), from registers 0 (RS), B N x 16 x 2 B",
        f"  shared memory: {m.smem_bytes_per_cycle} B/cycle per SM [--smem-bytes], one bandwidth "
        f"for all: MMA operands, async copies (W B x {m.warp} lanes x {m.smsps} warps per "
        "warpgroup instruction), stores and loads (the same), matrix stores and loads (128 B per "
        "8x8 matrix and warp); no bank conflicts. Exchange: a store of one warpgroup and a load "
        "of the other at one address offset; own: the rest (the FP8 tile's stores, its read-back)",
        "  issue: one instruction per cycle per sub-partition for both warpgroups' warps, "
        "never-executed placeholders included",
        "  chain: warpgroup 0's steady pass from the compiler's stall cycles and scoreboards, the "
        f"warp alone on its sub-partition; latencies in cycles: barrier round trip {lat.barrier} "
        f"[--barrier], shuffle {lat.shuffle} [--shuffle], shared load {lat.shared_load} "
        f"[--shared-load], MUFU {lat.mufu} [--mufu-latency] and {m.mufu_occupancy:g} cycles of "
        f"its sub-partition's MUFU ({m.mufu_lanes} lanes per SM [--mufu-lanes]), others "
        f"{lat.other}, operands read {lat.operand_read}; MMA, global and copy waits satisfied",
        f"  HBM: {m.hbm_efficiency:.0%} [--hbm-efficiency] of {m.hbm_gbs:,.0f} GB/s [--hbm-gbs] "
        f"over the SMs, {m.hbm_bytes_per_cycle:.2f} B/cycle per SM; the cache read once, the "
        "other row tiles of a block hit L2",
        f"  stalls: +{m.stalls:.0%} [--stalls] on the SM-side bounds (shared memory, tensor, "
        "issue, chain), not on HBM; a case takes the largest bound",
        "  steady pass: a piece's masking and loop exits left out, a device check's failure "
        "path skipped, copy waits leaving one pass's commits in flight; a scalar stretch only "
        "some passes run (a page index) counted in half of them",
        f"  steady: the batch's blocks x row tiles x T over the SMs; end to end: the scheduler's "
        f"partitions, min(SMs / (kv heads x row tiles), {w.max_partitions}) [--max-partitions], "
        f"{w.fixed_overhead_blocks} blocks of overhead per piece [--fixed-overhead-blocks], the "
        f"slowest partition; per piece a fill of {lat.first_load:,} cycles [--first-load] for "
        "its first loads plus its first score product (from the SASS), and an epilogue of its "
        "output (16-bit rows, or fp32 split rows) at the SM's share of HBM; then the combine "
        "kernel: the split rows read and the output written at the HBM rate, no launch gap",
        f"  workload: batch {w.batch} [--batch], {w.kv_heads} cache head, "
        f"{' and '.join(map(str, w.q_tokens))} query tokens [--q-tokens], "
        f"{', '.join(map(str, w.heads))} query heads [--heads], {seqlens} cache tokens "
        f"[--seqlens]; GB/s: the cache read once ({w.head_dim} channels x 2 B, FP8 1 B) / time; "
        f"TFLOPS: 2 x rows x ({w.head_dim} + {w.value_dim}) x tokens x batch / time",
    ]


def loop_line(name: str, g: Warpgroup) -> str:
    loop = g.loop
    sizes = "-".join(str(len(p)) for p in g.paths)
    skipped = f" ({g.skipped} of masking skipped)" if g.skipped else ""
    return (
        f"   {name} loop {loop['id']} {loop['start']}..{loop['end']}: {len(loop['indices'])} "
        f"instructions; a steady pass issues {sizes}{skipped} and covers {g.units} unit(s)"
    )


def print_kernel(k: Kernel, m: Machine, out) -> None:
    p = lambda *a: print(*a, file=out)  # noqa: E731
    regs = "?" if k.registers is None else k.registers
    p(
        f"== {k.name}: {regs} registers; {k.unit_tokens}-token units, {k.units_per_block} per "
        f"{k.unit_tokens * k.units_per_block}-token block"
    )
    for n, g in enumerate(k.wgs):
        p(loop_line(f"wg{n}", g))
    for n, (mmas, count) in enumerate(zip(k.mmas, k.instructions)):
        listed = ", ".join(f"{x:g} {name}" for name, x in mmas.items())
        p(
            f"   wg{n} per unit (x{k.units_per_block} per block): {count:g} instructions; MMAs {listed}"
        )
    p(f"   wg0 pass, scheduled: {k.timeline}")
    p("   shared bytes per block and tile:" + "".join(f"{c:>14}" for c in ("wg0", "wg1", "all")))
    for c in CATEGORIES + ("total",):
        cells = [sum(s.values()) if c == "total" else s[c] for s in k.smem]
        if not any(cells):
            continue
        p(f"     {c:30}" + "".join(f"{fmt(x):>14}" for x in cells + [sum(cells)]))
    b = sm_bounds(k, m, HEADLINE)
    p(
        f"   SM-side cycles per block and tile: shared memory {fmt(b['shared memory'])}, tensor "
        f"{fmt(b['tensor'])} (at the raw rate {fmt(k.tensor[False])}), issue {fmt(b['issue'])}, "
        f"chain {fmt(b['chain'])} (additive {fmt(k.chain['additive'])}); +{m.stalls:.0%} "
        f"stalls: {fmt(max(b.values()) * (1 + m.stalls))}, first score product "
        f"{fmt(k.first_scores)}"
    )


CASE_HEAD = (
    f"  {'cache':5} {'q':>2} {'heads':>5} {'seqlen':>6} {'tiles':>5} {'parts':>5} {'HBM':>6} "
    f"{'T':>6} {'bound':13} {'GB/s':>6} {'e2e':>6} {'TFLOPS':>6} {'e2e':>5} {'Gtok/s':>6} "
    f"{'fp8/bf16':>8}"
)


def case_line(r: Result, rec: dict, ratio: float | None) -> str:
    c = r.case
    return (
        f"  {c.cache:5} {c.q_tokens:>2} {c.heads:>5} {c.seqlen:>6} {r.tiles:>5} "
        f"{r.partitions:>5} {fmt(r.bounds['HBM']):>6} {fmt(r.block):>6} {r.bound:13} "
        f"{fmt(rec['gbps_steady']):>6} {fmt(rec['gbps_end_to_end']):>6} "
        f"{fmt(rec['tflops_steady']):>6} {fmt(rec['tflops_end_to_end']):>5} "
        f"{rec['tokens_per_s'] / 1e9:6.2f} {'' if ratio is None else f'{ratio:7.2f}x':>8}"
    )


def print_cases(rs: list[Result], w: Workload, out) -> list[dict]:
    records = [record(r, w) for r in rs]
    ratios = fp8_ratios(records)
    print(CASE_HEAD, file=out)
    for r, rec in zip(rs, records):
        c = r.case
        ratio = ratios.get((c.q_tokens, c.heads, c.seqlen)) if c.cache == "fp8" else None
        print(case_line(r, rec, ratio).rstrip(), file=out)
    return records


def load_kernels(binary: Path, cuobjdump, m, lat, w) -> dict[str, Kernel]:
    """The models of the cases' kernels in the binary, by short name."""
    sass, res = sr.disassemble(binary, cuobjdump)
    functions = sr.parse_sass(sass)
    if not functions:
        sys.exit(f"decode_model: {binary} holds no SASS")
    usage = sr.parse_resources(res)
    names = sr.demangle(sorted({n for n, _ in functions}))
    wanted = {kernel for kernel, _ in CACHES.values()}
    found: dict[str, Kernel] = {}
    for mangled, raw in functions:
        short = sr.short_name(names.get(mangled, mangled))
        if short in wanted and short not in found:
            registers = usage.get(mangled, {}).get("REG")
            k = model_kernel(short, sr.strip_padding(list(raw)), registers, m, lat, w)
            if k is not None:
                found[short] = k
    if not found:
        sys.exit(f"decode_model: {binary} holds none of the kernels {sorted(wanted)} with loops")
    return found


def print_side_by_side(models: list[tuple[str, list[dict]]], out) -> None:
    """Per case and build: T, its bound, and GB/s, TFLOPS and G tokens/s end to end; then the
    last build's tokens/s over the first's."""
    p = lambda *a: print(*a, file=out)  # noqa: E731
    p("\nSide by side, end to end: T, its bound, GB/s, TFLOPS, Gtok/s; last build / first")
    p(f"  {'':26}" + "".join(f"{name[-34:]:>36}" for name, _ in models))
    key = lambda r: (r["cache"], r["q_tokens"], r["heads"], r["seqlen"])  # noqa: E731
    found = [{key(r): r for r in records} for _, records in models]
    for case in found[0]:
        rs = [f.get(case) for f in found]
        cells = "".join(
            f"{'-':>36}"
            if r is None
            else f"{fmt(r['cycles_per_block']):>8} {r['bound'][:6]:6} {fmt(r['gbps_end_to_end']):>6}"
            f" {fmt(r['tflops_end_to_end']):>6} {r['tokens_per_s'] / 1e9:6.2f}"
            for r in rs
        )
        change = f"{rs[-1]['tokens_per_s'] / rs[0]['tokens_per_s']:8.2f}x" if rs[-1] else ""
        cache, q, heads, seqlen = case
        p(f"  {cache:5} {q} query x {heads:>3} heads {seqlen:>6}{cells}{change}")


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
    add("--json", action="store_true", help="one JSON record per case (and binary) instead")
    add("--variants", action="store_true", help="also the cases under other assumptions")
    add("--sms", type=int, default=d_m.sms)
    add("--clock", type=float, default=d_m.clock, metavar="GHZ")
    add("--flop-per-cycle", type=int, default=d_m.flop_per_cycle, help="dense 16-bit, per SM")
    add("--smem-bytes", type=int, default=d_m.smem_bytes_per_cycle, help="per cycle per SM")
    add("--mufu-lanes", type=int, default=d_m.mufu_lanes)
    add("--hbm-gbs", type=float, default=d_m.hbm_gbs)
    add("--hbm-efficiency", type=float, default=d_m.hbm_efficiency, metavar="FRACTION")
    add("--stalls", type=float, default=d_m.stalls, metavar="FRACTION")
    add("--barrier", type=int, default=d_l.barrier, metavar="CYCLES")
    add("--shuffle", type=int, default=d_l.shuffle, metavar="CYCLES")
    add("--shared-load", type=int, default=d_l.shared_load, metavar="CYCLES")
    add("--mufu-latency", type=int, default=d_l.mufu, metavar="CYCLES")
    add("--first-load", type=int, default=d_l.first_load, metavar="CYCLES")
    add("--batch", type=int, default=d_w.batch)
    add("--q-tokens", type=int, nargs="+", default=list(d_w.q_tokens))
    add("--heads", type=int, nargs="+", default=list(d_w.heads), help="on the cache head")
    add("--seqlens", type=int, nargs="+", default=list(d_w.seqlens), help="cache tokens")
    add("--fixed-overhead-blocks", type=int, default=d_w.fixed_overhead_blocks)
    add("--max-partitions", type=int, default=d_w.max_partitions)
    add("--cuobjdump", type=Path, metavar="PATH", help="the cuobjdump to run")
    args = parser.parse_args(argv)

    m = Machine(
        sms=args.sms,
        clock=args.clock,
        flop_per_cycle=args.flop_per_cycle,
        smem_bytes_per_cycle=args.smem_bytes,
        mufu_lanes=args.mufu_lanes,
        hbm_gbs=args.hbm_gbs,
        hbm_efficiency=args.hbm_efficiency,
        stalls=args.stalls,
    )
    lat = Latencies(
        barrier=args.barrier,
        shuffle=args.shuffle,
        shared_load=args.shared_load,
        mufu=args.mufu_latency,
        first_load=args.first_load,
    )
    w = Workload(
        batch=args.batch,
        q_tokens=tuple(args.q_tokens),
        heads=tuple(args.heads),
        seqlens=tuple(args.seqlens),
        fixed_overhead_blocks=args.fixed_overhead_blocks,
        max_partitions=args.max_partitions,
    )
    binaries = args.binaries or [sr.default_binary()]
    for binary in binaries:
        if not binary.is_file():
            sys.exit(f"decode_model: {binary} is not a file")
    loaded = [(b, load_kernels(b, args.cuobjdump, m, lat, w)) for b in binaries]
    if args.json:
        out = []
        for binary, kernels in loaded:
            for v in VARIANTS if args.variants else (HEADLINE,):
                for r in results(kernels, m, lat, w, v):
                    extra = {"binary": str(binary)} | ({"variant": v.name} if args.variants else {})
                    out.append(extra | record(r, w))
        json.dump(out, sys.stdout, indent=1)
        print()
        return 0
    for line in assumption_lines(m, lat, w):
        print(line)
    models = []
    for binary, kernels in loaded:
        print(f"\nModel of {binary}")
        for name in sorted(kernels, key=sr.kernel_order):
            print_kernel(kernels[name], m, sys.stdout)
        rs = results(kernels, m, lat, w, HEADLINE)
        print(
            "== cases: T cycles per 64-token block per row tile, the largest bound; GB/s and "
            "TFLOPS steady, then end to end (e2e); Gtok/s: cache tokens per second end to end"
        )
        records = print_cases(rs, w, sys.stdout)
        print("== targets (+ met, - missed)")
        for line in target_lines(records):
            print(line)
        if args.variants:
            for v in VARIANTS[1:]:
                print(f"== cases, variant: {v.name}")
                print_cases(results(kernels, m, lat, w, v), w, sys.stdout)
        models.append((binary.name, records))
    if len(models) > 1:
        print_side_by_side(models, sys.stdout)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:  # a pager or head that stopped reading
        sys.stderr.close()
        sys.exit(0)
