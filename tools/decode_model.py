"""A cycle model of the decode kernels of an sm_90a build, from their SASS: per 64-token cache
block and 64-row query tile, the shared-memory bytes each warpgroup moves, its instructions and
MMAs, and the bounds they set (HBM, shared memory, tensor cores, issue, the softmax chain); then,
for a table of decode batches, the steady and the end-to-end cache bandwidth, TFLOPS and cache
tokens per second, the end to end with the partition tail, each piece's fill and epilogue and
the combine kernel. The sparse kernels (16-bit rows or FP8 records gathered by slot) get a table
of their own: each query token a sequence of its slots, the rows at the gather's HBM rate, their
ratios to each other and to the paged 16-bit cache, and what each verdict rests on. There is no
GPU here to measure: every figure the model rests on is an option and is printed with the
numbers, so that two builds can be compared and a kernel change re-checked.

    .venv/bin/python tools/decode_model.py                  the model of the built sm_90a .so
    .venv/bin/python tools/decode_model.py OLD.so NEW.so    each, then the two side by side
    .venv/bin/python tools/decode_model.py --json           one JSON record per case instead
    .venv/bin/python tools/decode_model.py --variants       also under other assumptions

What is read from the SASS: warpgroup 0's loop (the smallest holding score MMAs) and warpgroup
1's (the smallest holding value MMAs and no score MMA), the steady pass of each (steady_paths),
the pipeline unit (the score MMA's N) and the units a pass covers, every MMA's shape and operand
source, every shared-memory access and its width, the instructions issued, and the compiler's
scheduling controls (stall cycles, scoreboards), which give the cycles warpgroup 0 needs to
issue its pass; the global bytes the loader requests, and its L2 prefetches and copy hints.

Disassembly as in tools/sass_report.py (cuobjdump and nvdisasm in this environment or on PATH).
"""

import argparse
import importlib
import json
import re
import sys
from collections import Counter
from dataclasses import dataclass, replace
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
    # The sparse gather's share of the HBM peak: scattered rows, no page locality. None: the
    # paged figure, which nothing here has measured for scattered rows.
    gather_efficiency: float | None = None
    low_gather_efficiency: float = 0.75  # the variant a gather verdict must also hold under
    fetch_bytes: int = 32  # what HBM moves per access: a 32-byte sector
    line_bytes: int = 128  # what an L2 prefetch or a copy's 128-byte hint fetches
    l2_hints: bool = True  # the loader's L2 prefetches and copy hints honoured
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
    def gather(self) -> float:
        return self.hbm_efficiency if self.gather_efficiency is None else self.gather_efficiency

    @property
    def gather_bytes_per_cycle(self) -> float:
        """One SM's share of the HBM bandwidth when the rows are gathered by slot."""
        return self.hbm_gbs * 1e9 * self.gather / self.sms / self.hz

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
    topk: tuple[int, ...] = (2048,)  # sparse: the slots each query token attends to
    index_bytes: int = 4  # sparse: one int32 slot per token
    tile_rows: int = 64
    block_tokens: int = 64  # a cache page: the scheduler's unit and the per-block figures'
    head_dim: int = 576
    value_dim: int = 512
    fixed_overhead_blocks: int = 5  # the scheduler's charge per piece
    max_partitions: int = 160


@dataclass(frozen=True)
class CacheFormat:
    kernel: str  # sass_report's short name of the kernel that reads it
    token_bytes: int  # one token's bytes in the cache
    sparse: bool = False  # read by slot, from a list per query token, rows scattered
    copied: tuple[int, int] = (0, 0)  # sparse: the bytes of a token its loader copies async


# The cache formats of the cases. A sparse record: 512 FP8 codes, 4 float32 scales, then the
# 64 bf16 rotary channels, which its loader copies as they are.
CACHES = {
    "bf16": CacheFormat("decode bf16 non-causal", 576 * 2),
    "fp8": CacheFormat("decode bf16/fp8 non-causal", 576),
    "rows": CacheFormat("decode bf16/rows non-causal", 576 * 2, True, (0, 576 * 2)),
    "records": CacheFormat("decode bf16/records non-causal", 656, True, (528, 656)),
}
DENSE = ("bf16", "fp8")
SPARSE = ("rows", "records")


@dataclass(frozen=True)
class Case:
    cache: str
    q_tokens: int
    heads: int
    seqlen: int  # cache tokens per sequence; sparse: the slots each query token attends to

    @property
    def sparse(self) -> bool:
        return CACHES[self.cache].sparse

    @property
    def rows(self) -> int:
        """Query rows of a sequence: a sparse query token is a sequence of its own."""
        return self.heads if self.sparse else self.q_tokens * self.heads

    def sequences(self, w: Workload) -> int:
        return w.batch * self.q_tokens if self.sparse else w.batch


def cases(w: Workload) -> list[Case]:
    return [
        Case(cache, q, h, n)
        for cache in DENSE
        for q in w.q_tokens
        for h in w.heads
        for n in w.seqlens
    ]


def sparse_cases(w: Workload) -> list[Case]:
    """One query token per sequence, both sparse formats, then the paged 16-bit cache at as many
    tokens per sequence: the reference of the sparse rows."""
    return [Case(cache, 1, h, n) for n in w.topk for h in w.heads for cache in SPARSE + ("bf16",)]


def fetched_bytes(
    token_bytes: int, unit: int, page_tokens: int, lined=(0, 0), line: int = 128
) -> float:
    """HBM bytes a token's row costs when it is read alone: the `unit`-byte pieces it touches,
    and the `line`-byte lines of its bytes `lined` (those an L2 hint or prefetch fetches whole),
    rows packed in a page aligned to both, averaged over the page's rows. A 656-byte record
    starts 0 or 16 bytes into a 32-byte sector and touches 21 (672 B), in 128-byte lines 6
    (768 B), with its rotary channels' lines whole 720 B on average; a 1,152-byte row is whole
    lines."""
    total = 0
    for r in range(page_tokens):
        start = r * token_bytes
        first, end = start // unit * unit, -(-(start + token_bytes) // unit) * unit
        if lined[1] > lined[0]:
            first = min(first, (start + lined[0]) // line * line)
            end = max(end, -(-(start + lined[1]) // line) * line)
        total += end - first
    return total / page_tokens


def fetch_note(m: Machine, prefetches: bool, hint: int) -> str:
    """How a gathered row is charged, as hbm_token_bytes does."""
    if m.l2_hints and prefetches:
        return f"whole {m.line_bytes}-byte lines, prefetched into L2"
    if m.l2_hints and hint > m.fetch_bytes:
        return f"{m.fetch_bytes}-byte pieces, the bytes copied with a {hint}-byte L2 hint in lines"
    return f"{m.fetch_bytes}-byte pieces"


def hbm_token_bytes(case: Case, m: Machine, w: Workload, prefetches=False, hint=0) -> float:
    """HBM bytes per cache token: a paged token's bytes; a gathered one's pieces of
    `m.fetch_bytes`, whole lines where its loader prefetches the row into L2 or copies with a
    line hint (`hint` bytes), and its slot."""
    f = CACHES[case.cache]
    if not f.sparse:
        return f.token_bytes
    lined, line = (0, 0), m.line_bytes
    if m.l2_hints and prefetches:
        lined = (0, f.token_bytes)
    elif m.l2_hints and hint > m.fetch_bytes:
        lined, line = f.copied, hint
    return fetched_bytes(f.token_bytes, m.fetch_bytes, w.block_tokens, lined, line) + w.index_bytes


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
CATEGORIES = (
    "score MMAs",
    "value MMAs",
    "async copies",
    "exchange",
    "row mask",
    "own stores",
    "own loads",
)


def shared_bytes(ins: sr.Instruction, machine: Machine, masks: frozenset = frozenset()) -> int:
    """Shared-memory bytes one warpgroup moves with the instruction: an MMA's operands; a
    copy, store or load of W bytes per lane over its warps; 128 bytes per 8x8 matrix and warp
    of a matrix store or load (.x4: 512). A row mask's store (at an offset of `masks`) under a
    predicate is one thread's: one wavefront, a cycle of the bandwidth."""
    if ins.never:
        return 0
    if ins.base == "HGMMA":
        return operand_bytes(ins)
    if ins.base == "STS" and ins.pred and shared_offset(ins) in masks:
        return machine.smem_bytes_per_cycle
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


def category(
    ins: sr.Instruction, exchange: set[tuple[bool, int]], masks: frozenset = frozenset()
) -> str:
    """What the bytes are for. `exchange`: (store?, offset) of the accesses that meet one of the
    other warpgroup at its address offset, a store of one side and a load of the other;
    `masks`: the offsets of the row masks, 32-bit stores and loads of a ballot."""
    if ins.base == "HGMMA":
        return "value MMAs" if is_value(ins) else "score MMAs"
    if ins.base == "LDGSTS":
        return "async copies"
    if ins.base in ("STS", "LDS") and sr.local_bytes(ins) == 4 and shared_offset(ins) in masks:
        return "row mask"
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


def row_mask_offsets(code, path) -> frozenset:
    """The shared offsets at which the pass stores a ballot (a VOTE's result) with a 32-bit
    store: a sparse slice's row mask, which the loader writes for the softmax to read."""
    ballots: set[str] = set()
    offsets = set()
    for i in path:
        ins = code[i]
        if ins.never:
            continue
        ops = [o.strip() for o in ins.operands.split(",")]
        if ins.base == "STS" and sr.local_bytes(ins) == 4 and ops[-1] in ballots:
            offsets.add(shared_offset(ins))
        elif ins.base == "VOTE":
            ballots.add(ops[0])
        elif ins.base not in MEMORY and ops:
            ballots.discard(ops[0])  # the register written anew
    return frozenset(offsets)


def l2_hints(code, path) -> tuple[bool, int]:
    """Whether the pass prefetches into L2 (CCTL PF2), and the largest L2 fetch hint of its
    async copies (LTC128B: 128)."""
    prefetches, hint = False, 0
    for i in path:
        ins = code[i]
        mods = ins.opcode.split(".")
        if ins.never:
            continue
        if ins.base == "CCTL" and "PF2" in mods:
            prefetches = True
        if ins.base == "LDGSTS":
            hint = max([hint] + [int(h) for h in re.findall(r"\.LTC(\d+)B", ins.opcode)])
    return prefetches, hint


def global_bytes(ins: sr.Instruction, machine: Machine) -> int:
    """Global-memory bytes one warpgroup requests with a load or an async copy: W bytes per
    lane over its warps, lanes predicated off or zero-filled included."""
    if ins.never or ins.base not in ("LDG", "LDGSTS"):
        return 0
    return sr.local_bytes(ins) * machine.warp * machine.smsps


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
    path (one that holds no work: a loader whose slot check comes first is none); `either` way
    at a choice of async-copy waits or around scalar work that only some passes do (a page
    index); else `fall` through into the work."""
    work = work_in(code, region)
    if masks_scores(code, region) or (records_a_violation(code, region) and not work):
        return "skip"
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
    the loop, or closes an inner one, is not taken, nor one to the code for a diverged warp
    (BRA.DIV, before a vote or shuffle); a branch over a masking region or a device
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
            if ins.base != "BRA" or ins.never or ins.opcode == "BRA.DIV":
                i += 1  # a BRA.DIV leads to the code for a diverged warp: not in steady state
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
    opcodes: list[dict[str, float]]  # per warpgroup: opcode -> instructions per unit
    smem: list[dict[str, float]]  # per warpgroup: category -> bytes per block
    loads: list[dict[str, float]]  # per warpgroup: LDG, LDGSTS -> global bytes per block
    prefetches: bool  # warpgroup 1 prefetches into L2
    copy_hint: int  # the L2 fetch hint of warpgroup 1's async copies, bytes (0: none)
    mma_smem: float  # bytes per block the MMAs read
    tensor: dict[bool, float]  # each MMA bound by its operands too? -> cycles per block
    issue: float  # cycles per block on each sub-partition
    chain: dict[str, float]  # "scheduled"/"additive" -> warpgroup 0's cycles per block
    first_scores: float  # cycles of one unit's score product, bound by its operands
    timeline: str

    @property
    def smem_total(self) -> float:
        return sum(sum(s.values()) for s in self.smem)


def model_kernel(
    name, code, registers, m: Machine, lat: Latencies, w: Workload, every_pass: bool = False
) -> Kernel | None:
    """The kernel's model. `every_pass`: the scalar stretches of a loop run in every pass (the
    sparse loader reads the slots of the next slice each time), so the longest pass is the
    steady one."""
    loops = find_loops(code)
    if loops is None:
        return None
    wgs = []
    for loop in loops:
        paths, skipped = steady_paths(code, loop)
        if not paths:
            return None
        wgs.append(Warpgroup(loop, paths[-1:] if every_pass else paths, skipped))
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

    masks = row_mask_offsets(code, wg1.paths[-1])
    smem = []
    for me, other in ((wg0, wg1), (wg1, wg0)):
        exchange = exchange_of(code, me.paths[-1], [i for p in other.paths for i in p])
        moved = tally(
            code,
            me,
            lambda ins: category(ins, exchange, masks),
            lambda ins: shared_bytes(ins, m, masks),
        )
        smem.append({c: moved.get(c, 0.0) * units_per_block for c in CATEGORIES})
    loads = [
        {
            base: x * units_per_block
            for base, x in tally(
                code, g, lambda ins: ins.base, lambda ins: global_bytes(ins, m)
            ).items()
        }
        for g in wgs
    ]

    prefetches, copy_hint = l2_hints(code, wg1.paths[-1])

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
        opcodes=[
            tally(code, g, lambda ins: "never-executed" if ins.never else ins.base) for g in wgs
        ],
        smem=smem,
        loads=loads,
        prefetches=prefetches,
        copy_hint=copy_hint,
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
    """Which assumptions set the SM-side bounds, and the sparse gather's HBM figures."""

    name: str
    operand_bound: bool  # each MMA also bound by its shared operand reads
    shared: str  # the shared-memory bound counts "all" traffic, the "mma" operands, or "none"
    chain: str  # warpgroup 0's chain "scheduled" from the controls, or "additive"
    low_gather: bool = False  # the gather at the machine's low efficiency
    fetch_bytes: int | None = None  # HBM's unit for a gathered row, else the machine's
    no_hints: bool = False  # the loader's L2 prefetches and copy hints fetch nothing more

    def machine(self, m: Machine) -> Machine:
        if self.low_gather:
            m = replace(m, gather_efficiency=m.low_gather_efficiency)
        if self.no_hints:
            m = replace(m, l2_hints=False)
        return m if self.fetch_bytes is None else replace(m, fetch_bytes=self.fetch_bytes)

    @property
    def gather_only(self) -> bool:
        """Changes nothing but the sparse cases."""
        return self.low_gather or self.no_hints or self.fetch_bytes is not None


HEADLINE = Variant("headline", True, "all", "scheduled")
LOW_GATHER = Variant("gather at the low efficiency", True, "all", "scheduled", low_gather=True)
VARIANTS = (
    HEADLINE,
    Variant("MMAs at the tensor rate, no shared bound", False, "none", "scheduled"),
    Variant("shared bound of the MMA operands only", True, "mma", "scheduled"),
    Variant("additive chain", True, "all", "additive"),
    LOW_GATHER,
    Variant("L2 hints fetch nothing more", True, "all", "scheduled", no_hints=True),
    Variant("gathered rows fetched in 64-byte pieces", True, "all", "scheduled", fetch_bytes=64),
    Variant("gathered rows fetched in 128-byte lines", True, "all", "scheduled", fetch_bytes=128),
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
    token_bytes: float  # HBM bytes per cache token
    gather: float | None  # sparse: the gather's share of the HBM peak
    fetch: str  # sparse: how a row is charged in HBM

    @property
    def end_to_end(self) -> float:
        return self.decode + self.combine


def evaluate(case: Case, k: Kernel, m: Machine, lat: Latencies, w: Workload, v: Variant) -> Result:
    """The case on kernel k. A sparse query token is a sequence of its own, of its slots: the
    scheduler cuts them as sequences of that many tokens; its rows come at the gather's rate."""
    m = v.machine(m)
    tiles = row_tiles(case, w)
    partitions = partitions_of(case, m, w)
    if partitions < 1:
        sys.exit(f"decode_model: {tiles} row tiles x {w.kv_heads} kv heads exceed {m.sms} SMs")
    token_bytes = hbm_token_bytes(case, m, w, k.prefetches, k.copy_hint)
    rate = m.gather_bytes_per_cycle if case.sparse else m.hbm_bytes_per_cycle
    bounds = {"HBM": w.block_tokens * token_bytes / tiles / rate}
    bounds |= {name: c * (1 + m.stalls) for name, c in sm_bounds(k, m, v).items()}
    bound = max(bounds, key=bounds.get)
    t = bounds[bound]
    blocks = [-(-case.seqlen // w.block_tokens)] * case.sequences(w)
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
        token_bytes=token_bytes,
        gather=m.gather if case.sparse else None,
        fetch=fetch_note(m, k.prefetches, k.copy_hint) if case.sparse else "",
    )


def tokens(case: Case, w: Workload) -> int:
    """The cache tokens the batch reads: per sequence and cache head."""
    return case.sequences(w) * w.kv_heads * case.seqlen


def flop(case: Case, w: Workload) -> float:
    return 2 * case.rows * (w.head_dim + w.value_dim) * tokens(case, w)


def record(r: Result, w: Workload, table: str = "dense") -> dict:
    """The case's figures; `table`: the dense cases' or the sparse ones', which hold the paged
    cache at the sparse cases' tokens per sequence too."""
    c = r.case
    hbm = tokens(c, w) * r.token_bytes
    sparse = {"topk": c.seqlen, "gather_efficiency": r.gather} if c.sparse else {}
    return {
        "table": table,
        "cache": c.cache,
        "q_tokens": c.q_tokens,
        "heads": c.heads,
        "seqlen": c.seqlen,
        **sparse,
        "kernel": CACHES[c.cache].kernel,
        "hbm_bytes_per_token": r.token_bytes,
        "row_tiles": r.tiles,
        "partitions": r.partitions,
        "bound": r.bound,
        "cycles_per_block": r.block,
        "bounds": r.bounds,
        "gbps_steady": hbm / r.steady / 1e9,
        "gbps_end_to_end": hbm / r.end_to_end / 1e9,
        "tflops_steady": flop(c, w) / r.steady / 1e12,
        "tflops_end_to_end": flop(c, w) / r.end_to_end / 1e12,
        "tokens_per_s_steady": tokens(c, w) / r.steady,
        "tokens_per_s": tokens(c, w) / r.end_to_end,
        "microseconds_end_to_end": r.end_to_end * 1e6,
        "combine_microseconds": r.combine * 1e6,
        "smem_bytes_per_block": r.smem_bytes,
    }


def results(kernels: dict[str, Kernel], m, lat, w, v: Variant, which=cases) -> list[Result]:
    """The cases of `which(w)` whose kernel the build holds."""
    return [
        evaluate(c, kernels[CACHES[c.cache].kernel], m, lat, w, v)
        for c in which(w)
        if CACHES[c.cache].kernel in kernels
    ]


def sparse_results(kernels: dict[str, Kernel], m, lat, w, v: Variant) -> list[Result]:
    """The sparse cases and their paged reference, for a build with a sparse kernel."""
    if not any(CACHES[c].kernel in kernels for c in SPARSE):
        return []
    return results(kernels, m, lat, w, v, sparse_cases)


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


# Sparse, 1 query token: the record cache's tokens/s over the 16-bit rows', by heads; the 16-bit
# rows' over the paged 16-bit cache's at as many tokens per sequence, at every head count.
RECORD_RATIO_TARGETS = {64: 1.6, 128: 1.1}
ROWS_DENSE_TARGET = 0.9


@dataclass
class Target:
    """A sparse ratio and what it rests on."""

    over: tuple[str, str]  # the caches: numerator, denominator
    heads: int
    topk: int
    goal: float
    ratio: float  # at the headline
    low: float  # with the gather at the low efficiency
    bounds: dict[str, str]  # cache -> its bound, and the figures behind it
    turns: str  # the gather efficiency at which the verdict turns
    changed_by: dict[str, float]  # the other variants that change the verdict: their ratio

    @property
    def met(self) -> bool:
        """At the headline, and with the gather at the low efficiency: the paged figure is no
        measurement of scattered rows."""
        return self.ratio >= self.goal and self.low >= self.goal


def bound_text(r: Result, m: Machine) -> str:
    if r.bound != "HBM":
        return f"{r.bound} (SM side, +{m.stalls:.0%} stalls)"
    if r.gather is None:
        return f"HBM ({fmt(r.token_bytes)} B per token at {m.hbm_efficiency:.0%})"
    gather = f"the gather at {r.gather:.0%}"
    return f"HBM ({fmt(r.token_bytes)} B per token: {r.fetch}, and the slot; {gather})"


def gather_turn(ratio_at, goal: float) -> str:
    """Where in gather efficiency (5 % to 100 % of the peak) ratio_at(efficiency) crosses the
    goal, by bisection: the verdict's dependence on the one figure nothing here measures."""
    lo, hi = 0.05, 1.0
    low_met, high_met = ratio_at(lo) >= goal, ratio_at(hi) >= goal
    if low_met == high_met:
        return f"{'met' if low_met else 'missed'} at any gather efficiency"
    for _ in range(30):
        mid = (lo + hi) / 2
        if (ratio_at(mid) >= goal) == high_met:
            hi = mid
        else:
            lo = mid
    return f"met with the gather {'at or above' if high_met else 'below'} {hi:.1%}"


def sparse_targets(kernels: dict[str, Kernel], m, lat, w) -> list[Target]:
    """The sparse ratio targets whose kernels the build holds, each at the headline, with the
    gather at the low efficiency, the efficiency at which it turns, and under the other
    variants."""

    def result(cache, heads, n, v, machine=m) -> Result:
        return evaluate(Case(cache, 1, heads, n), kernels[CACHES[cache].kernel], machine, lat, w, v)

    def ratio(over, heads, n, v=HEADLINE, machine=m) -> float:
        a, b = (result(c, heads, n, v, machine) for c in over)
        return (tokens(a.case, w) / a.end_to_end) / (tokens(b.case, w) / b.end_to_end)

    out = []
    for n in w.topk:
        for heads in w.heads:
            wanted = [(("rows", "bf16"), ROWS_DENSE_TARGET)]
            if heads in RECORD_RATIO_TARGETS:
                wanted.append((("records", "rows"), RECORD_RATIO_TARGETS[heads]))
            for over, goal in wanted:
                if any(CACHES[c].kernel not in kernels for c in over):
                    continue
                headline = ratio(over, heads, n)
                changed = {}
                for v in VARIANTS[1:]:
                    x = ratio(over, heads, n, v)
                    if v is not LOW_GATHER and (x >= goal) != (headline >= goal):
                        changed[v.name] = x
                out.append(
                    Target(
                        over=over,
                        heads=heads,
                        topk=n,
                        goal=goal,
                        ratio=headline,
                        low=ratio(over, heads, n, LOW_GATHER),
                        bounds={c: bound_text(result(c, heads, n, HEADLINE), m) for c in over},
                        turns=gather_turn(
                            lambda g: ratio(
                                over, heads, n, machine=replace(m, gather_efficiency=g)
                            ),
                            goal,
                        ),
                        changed_by=changed,
                    )
                )
    return out


def ratio_text(x: float, goal: float) -> str:
    """x to two decimals, or as many more as keep it on its side of the goal."""
    digits = 2
    while digits < 6 and (round(x, digits) >= goal) != (x >= goal):
        digits += 1
    return f"{x:.{digits}f}x"


def sparse_target_lines(targets: list[Target], m: Machine) -> list[str]:
    """Each target, + met, - missed, and the assumptions it rests on."""
    lines = []
    for t in targets:
        a, b = t.over
        only = t.ratio >= t.goal and not t.met
        lines.append(
            f"  {a} / {b} cache tokens/s, 1 query token, {t.heads} heads, {t.topk:,} slots: "
            f"{ratio_text(t.ratio, t.goal)} {mark(t.met)} (>= {t.goal:g}x"
            + ("; met at the headline's gather efficiency only" if only else "")
            + f"); the gather at {m.low_gather_efficiency:.0%}: {ratio_text(t.low, t.goal)}"
        )
        changed = "; ".join(f"{name}: {ratio_text(x, t.goal)}" for name, x in t.changed_by.items())
        lines.append(
            "      rests on: "
            + ", ".join(f"{c} {text}" for c, text in t.bounds.items())
            + f"; {t.turns}"
            + (f"; changed by: {changed}" if changed else "; no other variant changes it")
        )
    return lines


# -- printing --------------------------------------------------------------------------------


def fmt(x: float) -> str:
    return f"{x:,.0f}"


def mark(ok: bool) -> str:
    return "+" if ok else "-"


def assumption_lines(m: Machine, lat: Latencies, w: Workload) -> list[str]:
    seqlens = " and ".join(f"{n:,}" for n in w.seqlens)

    def piece_bytes(cache: str) -> float:
        return fetched_bytes(CACHES[cache].token_bytes, m.fetch_bytes, w.block_tokens)

    def hinted_bytes(cache: str, line: int, whole: bool = False) -> float:
        f = CACHES[cache]
        lined = (0, f.token_bytes) if whole else f.copied
        return fetched_bytes(f.token_bytes, m.fetch_bytes, w.block_tokens, lined, line)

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
        "of the other at one address offset; row mask: a 32-bit store of a ballot and the loads "
        "at its offset, the store under a predicate one thread's (one wavefront); own: the rest "
        "(the FP8 tile's and the records' stores, a read-back)",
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
        "path and a diverged warp's code skipped, copy waits leaving one pass's commits in "
        "flight; a scalar stretch only some passes run (a page index) counted in half of them, "
        "in the sparse kernels (the next slice's slots) in all",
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
        f"  sparse: {w.batch} query tokens [--batch], each its own sequence of "
        f"{' and '.join(f'{n:,}' for n in w.topk)} slots [--topk] for the scheduler, the heads "
        f"its rows; the rows gathered from HBM at {m.gather:.0%} of its peak "
        "[--gather-efficiency]: "
        + (
            "the paged figure, which nothing here has measured for scattered rows"
            if m.gather_efficiency is None
            else "as set"
        )
        + f"; each row in {m.fetch_bytes}-byte pieces [--fetch-bytes] (HBM's sector), its page "
        f"aligned to them: 16-bit rows {fmt(piece_bytes('rows'))} B, records "
        f"{fmt(piece_bytes('records'))} B (of {CACHES['records'].token_bytes}), and "
        f"{w.index_bytes} B of slot per token; L2 hints honoured [--ignore-l2-hints]: a copy's "
        f"line hint (LTC128B) fetches whole lines of the bytes it copies (a record's rotary "
        f"channels: {fmt(hinted_bytes('records', 128))} B), a prefetch into L2 (CCTL PF2) the "
        f"row's whole {m.line_bytes}-byte lines ({fmt(hinted_bytes('records', m.line_bytes, True))} "
        "B); GB/s: those bytes / time. A sparse verdict counts "
        "as met only if it also holds with the gather at "
        f"{m.low_gather_efficiency:.0%} [--low-gather-efficiency]; --variants adds 64- and "
        "128-byte pieces",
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
    for n, opcodes in enumerate(k.opcodes):
        ranked = sorted(opcodes.items(), key=lambda kv: (-kv[1], kv[0]))
        listed = ", ".join(f"{name} {x:g}" for name, x in ranked[:OPCODES_SHOWN])
        rest = sum(x for _, x in ranked[OPCODES_SHOWN:])
        p(f"   wg{n} per unit by opcode: {listed}" + (f", others {rest:g}" if rest else ""))
    for n, loads in enumerate(k.loads):
        if loads:
            per_token = sum(loads.values()) / (k.unit_tokens * k.units_per_block)
            listed = ", ".join(f"{base} {fmt(x)} B" for base, x in loads.items())
            p(
                f"   wg{n} global loads per block and tile: {listed} ({per_token:,.1f} B per cache "
                "token, lanes of one address counted apart)"
            )
    hint = f"{k.copy_hint}-byte L2 fetch hint" if k.copy_hint else "no L2 fetch hint"
    p(
        f"   wg1 async copies: {hint}; L2 prefetches: {'yes' if k.prefetches else 'none'} (what a "
        "gathered row costs in HBM)"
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


OPCODES_SHOWN = 14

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


SPARSE_TITLE = (
    "== sparse cases, 1 query token each its own sequence of topk slots: B/tok HBM bytes per "
    "token (row or record in HBM's pieces, and its slot); T, its bound; GB/s of those bytes and "
    "TFLOPS, steady then e2e; Gtok/s: cache tokens per second, steady then e2e; ratio: tokens/s "
    "over those of the cache named; * the paged cache at as many tokens per sequence"
)
SPARSE_HEAD = (
    f"  {'cache':7} {'heads':>5} {'topk':>5} {'tiles':>5} {'parts':>5} {'B/tok':>5} {'HBM':>6} "
    f"{'T':>6} {'bound':13} {'GB/s':>6} {'e2e':>6} {'TFLOPS':>6} {'e2e':>5} {'Gtok/s':>6} "
    f"{'e2e':>6} {'ratio':>12}"
)


def sparse_ratios(records: list[dict]) -> dict[tuple, tuple[str, float]]:
    """(cache, heads, topk) -> what its tokens/s are over and the ratio: records over rows,
    rows over the paged 16-bit cache."""
    by = {(r["cache"], r["heads"], r["seqlen"]): r["tokens_per_s"] for r in records}
    out = {}
    for (cache, heads, n), rate in by.items():
        over = {"records": "rows", "rows": "bf16"}.get(cache)
        if over and (over, heads, n) in by:
            out[(cache, heads, n)] = (over, rate / by[(over, heads, n)])
    return out


def target_record(t: Target) -> dict:
    return {
        "over": t.over[1],
        "ratio": t.ratio,
        "goal": t.goal,
        "met": t.met,
        "ratio_low_gather": t.low,
        "bounds": t.bounds,
        "gather": t.turns,
        "changed_by": t.changed_by,
    }


def print_sparse(rs: list[Result], w: Workload, out) -> list[dict]:
    records = [record(r, w, "sparse") for r in rs]
    ratios = sparse_ratios(records)
    print(SPARSE_HEAD, file=out)
    for r, rec in zip(rs, records):
        c = r.case
        over, ratio = ratios.get((c.cache, c.heads, c.seqlen), ("", None))
        cache = c.cache if c.sparse else f"{c.cache}*"
        print(
            f"  {cache:7} {c.heads:>5} {c.seqlen:>5} {r.tiles:>5} {r.partitions:>5} "
            f"{fmt(r.token_bytes):>5} {fmt(r.bounds['HBM']):>6} {fmt(r.block):>6} {r.bound:13} "
            f"{fmt(rec['gbps_steady']):>6} {fmt(rec['gbps_end_to_end']):>6} "
            f"{fmt(rec['tflops_steady']):>6} {fmt(rec['tflops_end_to_end']):>5} "
            f"{rec['tokens_per_s_steady'] / 1e9:6.2f} {rec['tokens_per_s'] / 1e9:6.2f}"
            + (f" {ratio:5.2f}x {over}" if ratio is not None else ""),
            file=out,
        )
    return records


def load_kernels(binary: Path, cuobjdump, m, lat, w) -> dict[str, Kernel]:
    """The models of the cases' kernels in the binary, by short name."""
    sass, res = sr.disassemble(binary, cuobjdump)
    functions = sr.parse_sass(sass)
    if not functions:
        sys.exit(f"decode_model: {binary} holds no SASS")
    usage = sr.parse_resources(res)
    names = sr.demangle(sorted({n for n, _ in functions}))
    wanted = {f.kernel: f for f in CACHES.values()}
    found: dict[str, Kernel] = {}
    for mangled, raw in functions:
        short = sr.short_name(names.get(mangled, mangled))
        if short in wanted and short not in found:
            registers = usage.get(mangled, {}).get("REG")
            code = sr.strip_padding(list(raw))
            k = model_kernel(short, code, registers, m, lat, w, every_pass=wanted[short].sparse)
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
    p(f"  {'':28}" + "".join(f"{name[-34:]:>36}" for name, _ in models))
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
        p(f"  {cache:7} {q} query x {heads:>3} heads {seqlen:>6}{cells}{change}")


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
    add(
        "--gather-efficiency",
        type=float,
        metavar="FRACTION",
        help="of the HBM peak for the sparse gather (default: --hbm-efficiency)",
    )
    add(
        "--low-gather-efficiency",
        type=float,
        default=d_m.low_gather_efficiency,
        metavar="FRACTION",
        help="the variant a sparse verdict must also hold under",
    )
    add(
        "--fetch-bytes",
        type=int,
        default=d_m.fetch_bytes,
        metavar="BYTES",
        help="HBM's unit for a gathered row: 32 a sector, 128 a line, 1 the bytes alone",
    )
    add(
        "--ignore-l2-hints",
        action="store_true",
        help="a gathered row costs its HBM pieces alone, whatever its loader prefetches or hints",
    )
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
    add("--topk", type=int, nargs="+", default=list(d_w.topk), help="sparse: slots per token")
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
        gather_efficiency=args.gather_efficiency,
        low_gather_efficiency=args.low_gather_efficiency,
        fetch_bytes=args.fetch_bytes,
        l2_hints=not args.ignore_l2_hints,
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
        topk=tuple(args.topk),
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
            targets = {(t.over[0], t.heads, t.topk): t for t in sparse_targets(kernels, m, lat, w)}
            for v in VARIANTS if args.variants else (HEADLINE,):
                tables = [("sparse", sparse_results(kernels, m, lat, w, v))]
                if not v.gather_only:
                    tables.insert(0, ("dense", results(kernels, m, lat, w, v)))
                for table, r in ((table, r) for table, rs in tables for r in rs):
                    extra = {"binary": str(binary)} | ({"variant": v.name} if args.variants else {})
                    rec = extra | record(r, w, table)
                    t = targets.get((r.case.cache, r.case.heads, r.case.seqlen))
                    if r.case.sparse and t is not None and v is HEADLINE:
                        rec["target"] = target_record(t)
                    out.append(rec)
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
        sparse = sparse_results(kernels, m, lat, w, HEADLINE)
        if sparse:
            print(SPARSE_TITLE)
            records += print_sparse(sparse, w, sys.stdout)
            print(
                "== sparse targets (+ met, - missed: met at the headline and with the gather at "
                f"{m.low_gather_efficiency:.0%} of HBM too)"
            )
            for line in sparse_target_lines(sparse_targets(kernels, m, lat, w), m):
                print(line)
        if args.variants:
            for v in VARIANTS[1:]:
                name = f"{v.name} ({m.low_gather_efficiency:.0%})" if v.low_gather else v.name
                if not v.gather_only:
                    print(f"== cases, variant: {name}")
                    print_cases(results(kernels, m, lat, w, v), w, sys.stdout)
                if sparse:
                    print(f"== sparse cases, variant: {name}")
                    print_sparse(sparse_results(kernels, m, lat, w, v), w, sys.stdout)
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
