"""What the SASS of the sm_90a build shows, per kernel: instruction count, registers, stack,
local and shared memory, local stores and loads (spills show as STL/LDL), the instruction mix
by opcode family, and for the decode kernels each loop (a backward branch to code that
dominates it) with its own mix and its ordered warpgroup-MMA events: fences
(WARPGROUP.ARRIVE), HGMMA runs by shape, commits (the gsb0 flag on a run's last HGMMA), waits
(WARPGROUP.DEPBAR.LE gsb0, N), barriers, async-copy commits and waits, with the count of other
instructions between them. A commit followed by instructions before its wait, or a wait with
N > 0, is an MMA kept in flight.

    .venv/bin/python tools/sass_report.py                       the report of the built sm_90a .so
    .venv/bin/python tools/sass_report.py --json base.json      ... and everything as JSON
    .venv/bin/python tools/sass_report.py --diff base.json      before -> after, per kernel

It only reads the binary (no GPU), with `cuobjdump` from the `nvidia-cuda-cuobjdump` package of
requirements-tools.txt in the running Python environment (its -sass needs nvidia-cuda-nvdisasm
too), or from PATH. tools/decode_model.py builds a per-block cycle model of the decode kernels on
this parse.
"""

import argparse
import difflib
import importlib
import importlib.metadata
import json
import os
import re
import shutil
import subprocess
import sys
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, replace
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PACKAGE = ROOT / "torch-ext" / "vexel_mla"
FORMAT = 1
INSTALL_HINT = (
    "install the disassemblers into this environment with `python -m pip install -r "
    "requirements-tools.txt` (packages nvidia-cuda-cuobjdump and nvidia-cuda-nvdisasm), or put "
    "a CUDA 13 toolkit's cuobjdump and nvdisasm on PATH"
)

# -- parsing cuobjdump's text ---------------------------------------------------------------

INSTRUCTION = re.compile(r"^\s*/\*(?P<addr>[0-9a-fA-F]+)\*/\s+(?P<text>[^;]*?)\s*;")
FUNCTION = re.compile(r"^\s*Function\s*:\s*(?P<name>\S+)")
RESOURCES = re.compile(r"^\s*Function\s+(?P<name>[^\s:]+):\s*$")
PREDICATE = re.compile(r"^(?P<pred>@!?U?P(?:T|\d))\s+")
HEX = re.compile(r"0x([0-9a-fA-F]+)")
# The line after an instruction holds the high 64 bits of its encoding, with the scheduling
# controls the compiler set (stall cycles, scoreboards).
HIGH_WORD = re.compile(r"^\s*/\*\s*0x(?P<word>[0-9a-fA-F]+)\s*\*/\s*$")


@dataclass(frozen=True)
class Instruction:
    addr: int
    pred: str  # "" when unpredicated
    opcode: str  # with its modifiers, e.g. HGMMA.64x64x16.F32.BF16
    operands: str
    control: int | None = None  # the high 64 bits of the encoding, when the listing has them

    @property
    def base(self) -> str:
        return self.opcode.split(".", 1)[0]

    @property
    def never(self) -> bool:
        # @!PT: issued as a placeholder, never executed
        return self.pred in ("@!PT", "@!UPT")

    def target(self) -> int | None:
        found = HEX.findall(self.operands)
        return int(found[-1], 16) if found else None


def parse_instruction(line: str) -> Instruction | None:
    m = INSTRUCTION.match(line)
    if not m:
        return None
    text = m.group("text")
    pred = ""
    p = PREDICATE.match(text)
    if p:
        pred, text = p.group("pred"), text[p.end() :]
    opcode, _, operands = text.partition(" ")
    return Instruction(int(m.group("addr"), 16), pred, opcode, operands.strip())


def parse_sass(text: str) -> list[tuple[str, list[Instruction]]]:
    """(mangled name, instructions) of every function in `cuobjdump -sass` output, in order;
    a name that two cubins hold appears twice."""
    functions: list[tuple[str, list[Instruction]]] = []
    for line in text.splitlines():
        m = FUNCTION.match(line)
        if m:
            functions.append((m.group("name"), []))
            continue
        if functions:
            code = functions[-1][1]
            ins = parse_instruction(line)
            if ins is not None:
                code.append(ins)
                continue
            word = HIGH_WORD.match(line)
            if word and code and code[-1].control is None:
                code[-1] = replace(code[-1], control=int(word.group("word"), 16))
    return functions


def parse_resources(text: str) -> dict[str, dict[str, int]]:
    """REG, STACK, SHARED, LOCAL, ... per mangled name from `cuobjdump -res-usage` output."""
    usage: dict[str, dict[str, int]] = {}
    name = None
    for line in text.splitlines():
        m = RESOURCES.match(line)
        if m:
            name = m.group("name")
            continue
        if name is not None and ":" in line:
            fields = dict(re.findall(r"([A-Z]+(?:\[\d+\])?):(\d+)", line))
            usage.setdefault(name, {k: int(v) for k, v in fields.items()})
            name = None
    return usage


def strip_padding(code: list[Instruction]) -> list[Instruction]:
    """Without the alignment tail: the unconditional branch to itself after the last EXIT, and
    the NOPs after it."""
    end = len(code)
    while end and (
        code[end - 1].opcode == "NOP"
        or (
            code[end - 1].opcode == "BRA"
            and not code[end - 1].pred
            and code[end - 1].target() == code[end - 1].addr
        )
    ):
        end -= 1
    return code[:end]


# -- the instruction mix --------------------------------------------------------------------

FLOAT_OPS = {"FFMA", "FMUL", "FADD", "FMNMX"}
CONVERTS = {"F2F", "F2I", "I2F", "I2FP", "F2IP", "I2I", "FRND"}
BRANCHES = {"BRA", "BRX", "JMP", "JMX", "CALL", "RET", "EXIT"}
PLAIN = {"LDGSTS", "LDGDEPBAR", "STSM", "LDSM", "LDS", "STS", "LDG", "STG", "LDL", "STL", "SHFL"}
PLAIN |= FLOAT_OPS | {"F2FP"}
# The order families are printed in; others follow by name.
FAMILY_ORDER = [
    "HGMMA.64x64x16",
    "HGMMA.64x256x16",
    "HGMMA",
    "WARPGROUP.ARRIVE",
    "WARPGROUP.DEPBAR",
    "LDGSTS",
    "LDGDEPBAR",
    "DEPBAR",
    "STSM",
    "LDSM",
    "LDS",
    "STS",
    "LDG",
    "STG",
    "LDL",
    "STL",
    "BAR",
    "MUFU.EX2",
    "MUFU.LG2",
    "MUFU",
    "FFMA",
    "FMUL",
    "FADD",
    "FMNMX",
    "SHFL",
    "F2FP",
    "convert",
    "branch",
    "never-executed",
    "other",
]


def waited_count(ins: Instruction) -> int:
    """N of a DEPBAR.LE <board>, N wait."""
    found = HEX.findall(ins.operands)
    return int(found[-1], 16) if found else 0


def family(ins: Instruction) -> str:
    parts = ins.opcode.split(".")
    base = parts[0]
    if ins.never:
        return "never-executed"
    if base == "HGMMA" and len(parts) > 1:
        return f"HGMMA.{parts[1]}"
    if ins.opcode == "WARPGROUP.ARRIVE":
        return "WARPGROUP.ARRIVE"
    if ins.opcode.startswith("WARPGROUP.DEPBAR"):
        return f"WARPGROUP.DEPBAR.LE gsb0,{waited_count(ins)}"
    if base == "DEPBAR":
        board = ins.operands.split(",")[0].strip()
        return f"DEPBAR.LE {board},{waited_count(ins)}"
    if base == "BAR" and len(parts) > 1:
        return f"BAR.{parts[1]} {ins.operands.replace(' ', '')}"
    if base == "MUFU" and len(parts) > 1:
        return f"MUFU.{parts[1]}"
    if base in PLAIN:
        return base
    if base in CONVERTS:
        return "convert"
    if base in BRANCHES:
        return "branch"
    return "other"


def family_rank(name: str) -> tuple[int, str]:
    for i, prefix in enumerate(FAMILY_ORDER):
        if name == prefix or name.startswith(prefix + " ") or name.startswith(prefix + "."):
            return i, name
    return len(FAMILY_ORDER), name


def mix(code: list[Instruction]) -> dict[str, int]:
    counts = Counter(family(ins) for ins in code)
    return {k: counts[k] for k in sorted(counts, key=family_rank)}


def local_bytes(ins: Instruction) -> int:
    mods = ins.opcode.split(".")[1:]
    for mod, size in (("128", 16), ("64", 8), ("U16", 2), ("S16", 2), ("U8", 1), ("S8", 1)):
        if mod in mods:
            return size
    return 4


def local_traffic(code: list[Instruction], base: str) -> dict[str, int]:
    found = [ins for ins in code if ins.base == base and not ins.never]
    return {"count": len(found), "bytes": sum(local_bytes(ins) for ins in found)}


# -- loops and their warpgroup-MMA events -----------------------------------------------------


def conditional(ins: Instruction) -> bool:
    """A branch that may fall through: predicated, or with a condition operand (BRA.DIV UR4,
    BRA P3, ...) before its target."""
    return ins.pred not in ("", "@PT", "@UPT") or "," in ins.operands


def control_flow(code: list[Instruction]) -> tuple[list[int], list[list[int]], list[int]]:
    """Basic blocks (first instruction of each), their successors, and the entries: the
    function's start and every CALL target, which is entered only through the call."""
    position = {ins.addr: i for i, ins in enumerate(code)}
    leaders, entries = {0}, {0}
    for i, ins in enumerate(code):
        if ins.never:
            continue
        target = position.get(ins.target()) if ins.base in ("BRA", "JMP", "CALL") else None
        if target is not None:
            leaders.add(target)
            if ins.base == "CALL":
                entries.add(target)
        if ins.base in ("BRA", "JMP", "BRX", "JMX", "EXIT", "RET") and i + 1 < len(code):
            leaders.add(i + 1)
    starts = sorted(leaders)
    block_of = {first: b for b, first in enumerate(starts)}
    successors: list[list[int]] = []
    for b, first in enumerate(starts):
        last = (starts[b + 1] if b + 1 < len(starts) else len(code)) - 1
        ins = code[last]
        succ = []
        target = position.get(ins.target()) if ins.base in ("BRA", "JMP") else None
        if not ins.never and target is not None:
            succ.append(block_of[target])
        ends = ins.base in ("BRA", "JMP", "BRX", "JMX", "EXIT", "RET") and not ins.never
        if (not ends or conditional(ins)) and last + 1 < len(code):
            succ.append(b + 1)
        successors.append(succ)
    return starts, successors, sorted(block_of[e] for e in entries)


def dominators(successors: list[list[int]], entries: list[int]) -> list[int]:
    """Per block, the bit set of the blocks that dominate it (0: unreachable)."""
    n = len(successors)
    preds: list[list[int]] = [[] for _ in range(n)]
    for b, succ in enumerate(successors):
        for s in succ:
            preds[s].append(b)
    everything = (1 << n) - 1
    dom = [everything] * n
    for e in entries:
        dom[e] = 1 << e
    reachable = set(entries)
    stack = list(entries)
    while stack:
        for s in successors[stack.pop()]:
            if s not in reachable:
                reachable.add(s)
                stack.append(s)
    order = sorted(reachable)
    changed = True
    while changed:
        changed = False
        for b in order:
            if b in entries:
                continue
            new = everything
            for p in preds[b]:
                if p in reachable:
                    new &= dom[p]
            new |= 1 << b
            if new != dom[b]:
                dom[b], changed = new, True
    return [dom[b] if b in reachable else 0 for b in range(n)]


def find_loops(code: list[Instruction]) -> list[dict]:
    """The loops: a backward branch whose target dominates it closes one (a cold block placed
    after the exit that branches back into the code it left is no loop). A loop's body is the
    natural loop of its header, in address order; loops come outermost first, each with its
    parent and depth."""
    if not code:
        return []
    starts, successors, entries = control_flow(code)
    dom = dominators(successors, entries)
    block_at = {first: b for b, first in enumerate(starts)}
    preds: list[list[int]] = [[] for _ in starts]
    for b, succ in enumerate(successors):
        for s in succ:
            preds[s].append(b)
    position = {ins.addr: i for i, ins in enumerate(code)}
    latches: dict[int, list[int]] = {}
    for b, first in enumerate(starts):
        last = (starts[b + 1] if b + 1 < len(starts) else len(code)) - 1
        ins = code[last]
        if ins.base != "BRA" or ins.never:
            continue
        target = position.get(ins.target())
        if target is None or target > last or not dom[b] >> block_at[target] & 1:
            continue
        latches.setdefault(block_at[target], []).append(b)
    found = []
    for header, tails in latches.items():
        body, stack = {header}, [t for t in tails if t != header]
        body.update(stack)
        while stack:
            for p in preds[stack.pop()]:
                if p not in body:
                    body.add(p)
                    stack.append(p)
        indices = []
        for b in sorted(body):
            end = starts[b + 1] if b + 1 < len(starts) else len(code)
            indices.extend(range(starts[b], end))
        last_latch = max(tails)
        latch_end = (starts[last_latch + 1] if last_latch + 1 < len(starts) else len(code)) - 1
        found.append((starts[header], latch_end, indices))
    found.sort(key=lambda f: (-len(f[2]), f[0]))
    loops: list[dict] = []
    for first, latch, indices in found:
        members = set(indices)
        parents = [p for p in loops if first in p["members"] and members <= p["members"]]
        parent = parents[-1] if parents else None
        loops.append(
            {
                "start": f"0x{code[first].addr:x}",
                "end": f"0x{code[latch].addr:x}",
                "indices": indices,
                "members": members,
                "parent": parent,
                "depth": parent["depth"] + 1 if parent else 1,
            }
        )
    loops.sort(key=lambda loop: (loop["indices"][0], -len(loop["indices"])))
    for index, loop in enumerate(loops):
        loop["id"] = f"L{index}"
    for loop in loops:
        loop["parent"] = loop["parent"]["id"] if loop["parent"] else None
    return loops


def events(code: list[Instruction], loop: dict, children: list[dict]) -> dict:
    """The ordered events of the loop's body, with each child loop as one event; `gap` is the
    number of other instructions before an event, `between` those inside an HGMMA run."""
    child_of = {i: c for c in children for i in c["indices"]}
    out: list[dict] = []
    run: dict | None = None  # the open HGMMA run, until its commit or another event
    gap = 0
    for i in loop["indices"]:
        if i in child_of:
            child = child_of[i]
            if i == child["indices"][0]:
                run = None
                out.append(
                    {
                        "kind": "loop",
                        "loop": child["id"],
                        "instructions": len(child["indices"]),
                        "gap": gap,
                    }
                )
                gap = 0
            continue
        ins = code[i]
        event: dict | None = None
        if ins.never:
            pass
        elif ins.base == "HGMMA":
            shape = ins.opcode.split(".")[1]
            commit = "gsb0" in ins.operands
            if run is not None and run["shape"] == shape and run["pred"] == ins.pred:
                run["count"] += 1
                run["between"] += gap
                run["commit"] = commit
                gap = 0
                if commit:
                    run = None
                continue
            event = {"kind": "mma", "shape": shape, "count": 1, "between": 0, "commit": commit}
        elif ins.opcode == "WARPGROUP.ARRIVE":
            event = {"kind": "arrive"}
        elif ins.opcode.startswith("WARPGROUP.DEPBAR"):
            event = {"kind": "wait", "n": waited_count(ins)}
        elif ins.base == "BAR":
            event = {"kind": "bar", "op": ins.opcode.split(".")[1], "operands": ins.operands}
        elif ins.base == "LDGDEPBAR":
            event = {"kind": "copy_commit"}
        elif ins.base == "DEPBAR":
            board = ins.operands.split(",")[0].strip()
            event = {"kind": "copy_wait", "board": board, "n": waited_count(ins)}
        if event is None:
            gap += 1
            continue
        event["gap"] = gap
        event["pred"] = ins.pred
        gap = 0
        out.append(event)
        run = event if event["kind"] == "mma" and not event["commit"] else None
    return {"events": out, "tail": gap}


def describe(event: dict) -> str:
    pred = event.get("pred") or ""
    pred = pred + " " if pred else ""
    kind = event["kind"]
    if kind == "loop":
        return f"loop {event['loop']} ({event['instructions']} instructions)"
    if kind == "mma":
        text = f"HGMMA.{event['shape']} x{event['count']}"
        if event["between"]:
            text += f" (+{event['between']} between)"
        return pred + text + (" gsb0 = commit" if event["commit"] else "")
    if kind == "arrive":
        return pred + "WARPGROUP.ARRIVE"
    if kind == "wait":
        return pred + f"WARPGROUP.DEPBAR.LE gsb0, {event['n']}"
    if kind == "bar":
        return pred + f"BAR.{event['op']} {event['operands']}"
    if kind == "copy_commit":
        return pred + "LDGDEPBAR (async-copy commit)"
    if kind == "copy_wait":
        return pred + f"DEPBAR.LE {event['board']}, {event['n']} (async-copy wait)"
    return pred + kind


def event_lines(loop: dict) -> list[str]:
    """One line per event, with the count of other instructions before it as +N."""
    lines = [f"{'+' + str(e['gap']):>6}  {describe(e)}" for e in loop["events"]]
    return lines + [f"{'+' + str(loop['tail']):>6}  (end of the body)"]


def signature(loop: dict) -> str:
    return "\n".join(event_lines(loop))


# -- kernels ----------------------------------------------------------------------------------


def top_level_args(text: str) -> list[str]:
    """The template arguments of the first template argument list in `text`."""
    start = text.find("<")
    if start < 0:
        return []
    args, depth, current = [], 0, ""
    for ch in text[start + 1 :]:
        if ch in "<(":
            depth += 1
        elif ch in ">)":
            if depth == 0:
                args.append(current.strip())
                return args
            depth -= 1
        elif ch == "," and depth == 0:
            args.append(current.strip())
            current = ""
            continue
        current += ch
    return args


def element(text: str) -> str:
    if "bfloat16_t" in text:
        return "bf16"
    if "half_t" in text:
        return "fp16"
    return "?"


def short_name(demangled: str) -> str:
    """decode bf16 causal, decode bf16/fp8 causal (over an FP8 cache), decode bf16/rows
    non-causal and decode bf16/records non-causal (the sparse decode over 16-bit rows or FP8
    records gathered by slot), combine fp16 <=64 splits, check, scheduler; else the function's
    name."""
    head = demangled.split("<", 1)[0].split("(", 1)[0]
    function = head.split()[-1].split("::")[-1] if head.split() else demangled
    args = top_level_args(demangled)
    if function == "vexel_fwd_splitkv_mla_kernel" and len(args) >= 2:
        causal = {"true": "causal", "false": "non-causal"}.get(args[1], args[1])
        traits = top_level_args(args[0])
        cache_format = traits[-1] if traits else args[0]
        if "GatheredRecords" in cache_format:
            cache = "/records"
        elif "GatheredRows" in cache_format:
            cache = "/rows"
        else:
            cache = "/fp8" if "float_e4m3_t" in cache_format else ""
        return f"decode {element(args[0])}{cache} {causal}"
    if function == "vexel_fwd_splitkv_mla_combine_kernel" and args:
        return f"combine {element(args[0])} <={args[-1]} splits"
    if function == "vexel_fwd_splitkv_mla_check_kernel":
        return "check"
    if function == "get_mla_metadata_kernel":
        return "scheduler"
    return function


def kernel_order(short: str) -> tuple:
    """Decode kernels first (bf16 before fp16, non-causal before causal), then the combine
    instances by element type and split cap, the check, the scheduler, anything else."""
    words = short.split() + ["", ""]
    rank = {"decode": 0, "combine": 1, "check": 2, "scheduler": 3}.get(words[0], 4)
    cap = int(re.sub(r"\D", "", words[2]) or 0) if rank == 1 else 0
    return rank, words[1] if rank < 2 else "", words[2] == "causal", cap, short


def demangle(names: list[str]) -> dict[str, str]:
    """Demangled names through c++filt (binutils); the mangled ones where it is missing."""
    filt = shutil.which("c++filt")
    if filt is None or not names:
        return {n: n for n in names}
    result = subprocess.run([filt], input="\n".join(names), capture_output=True, text=True)
    lines = result.stdout.splitlines()
    if result.returncode != 0 or len(lines) != len(names):
        return {n: n for n in names}
    return dict(zip(names, lines))


def analyse(functions, usage, demangled: dict[str, str] | None = None) -> dict[str, dict]:
    """The report of every function, keyed by its short name."""
    # Units that instantiate the same kernel each hold a copy; one report for identical ones.
    copies = Counter((name, tuple(code)) for name, code in functions)
    demangled = demangled or {name: name for name, _ in functions}
    kernels: dict[str, dict] = {}
    for (mangled, raw), count in copies.items():
        code = strip_padding(list(raw))
        name = demangled.get(mangled, mangled)
        short = short_name(name)
        while short in kernels:
            short += "'"
        res = usage.get(mangled, {})
        loops = find_loops(code)
        for loop in loops:
            children = [c for c in loops if c["parent"] == loop["id"]]
            loop["instructions"] = len(loop["indices"])
            loop["families"] = mix([code[i] for i in loop["indices"]])
            loop.update(events(code, loop, children))
        kernels[short] = {
            "name": name,
            "mangled": mangled,
            "copies": count,
            "instructions": len(code),
            "registers": res.get("REG"),
            "stack": res.get("STACK"),
            "local": res.get("LOCAL"),
            "shared": res.get("SHARED"),
            "local_stores": local_traffic(code, "STL"),
            "local_loads": local_traffic(code, "LDL"),
            "families": mix(code),
            "opcodes": dict(Counter(ins.base for ins in code if not ins.never).most_common()),
            "loops": [
                {k: v for k, v in loop.items() if k not in ("indices", "members")} for loop in loops
            ],
        }
    return dict(sorted(kernels.items(), key=lambda kv: kernel_order(kv[0])))


# -- finding the binary and the disassembler --------------------------------------------------


def default_binary() -> Path:
    # The build-name module alone: importing the package would load torch and a build.
    sys.path.insert(0, str(PACKAGE))
    module = importlib.import_module("_build_names").module_name("cuda")
    found = sorted(PACKAGE.glob(f"{module}*.so"))
    if not found:
        sys.exit(
            f"sass_report: no sm_90a build ({module}) in {PACKAGE.relative_to(ROOT)}: run "
            "`bash tools/dev build` with nvcc on PATH, or give the path of a .so or .cubin"
        )
    return found[0]


def find_tool(name: str, package: str) -> Path:
    """The tool from its package in the running Python environment, else from PATH."""
    try:
        for f in importlib.metadata.files(package) or []:
            if f.name == name and f.parent.name == "bin":
                path = Path(f.locate())
                if path.is_file():
                    return path
    except importlib.metadata.PackageNotFoundError:
        pass
    on_path = shutil.which(name)
    if on_path:
        return Path(on_path)
    sys.exit(f"sass_report: {name} not found in {sys.prefix} nor on PATH: {INSTALL_HINT}")


def disassemble(binary: Path, cuobjdump: Path | None) -> tuple[str, str]:
    """`cuobjdump -sass` and `-res-usage` of the binary, run side by side."""
    cuobjdump = cuobjdump or find_tool("cuobjdump", "nvidia-cuda-cuobjdump")
    # cuobjdump -sass runs nvdisasm, from its own folder, PATH or NVDISASM_PATH.
    nvdisasm = cuobjdump.parent / "nvdisasm"
    if not nvdisasm.is_file():
        nvdisasm = find_tool("nvdisasm", "nvidia-cuda-nvdisasm")
    env = dict(os.environ, NVDISASM_PATH=str(nvdisasm.parent))

    def run(flag: str) -> str:
        try:
            result = subprocess.run(
                [str(cuobjdump), flag, str(binary)], capture_output=True, text=True, env=env
            )
        except OSError as e:
            sys.exit(f"sass_report: cannot run {cuobjdump}: {e}; {INSTALL_HINT}")
        if result.returncode != 0:
            sys.exit(f"sass_report: {cuobjdump} {flag} {binary} failed:\n{result.stderr.strip()}")
        return result.stdout

    with ThreadPoolExecutor(2) as pool:
        sass, res = pool.map(run, ["-sass", "-res-usage"])
    return sass, res


# -- printing ---------------------------------------------------------------------------------

WIDTH = 100


def wrap(items: list[str], indent: str) -> list[str]:
    lines, line = [], indent
    for item in items:
        if len(line) + len(item) + 2 > WIDTH and line.strip():
            lines.append(line.rstrip(", "))
            line = indent
        line += item + ", "
    if line.strip():
        lines.append(line.rstrip(", "))
    return lines


def mix_lines(families: dict[str, int], opcodes: dict[str, int] | None, indent: str) -> list[str]:
    items = [f"{k}: {v}" for k, v in families.items()]
    lines = wrap(items, indent)
    if opcodes and families.get("other"):
        counted = {"HGMMA", "WARPGROUP", "DEPBAR", "BAR", "MUFU"} | PLAIN | CONVERTS | BRANCHES
        rest = [f"{k} {v}" for k, v in opcodes.items() if k not in counted][:8]
        lines += wrap(["(other: " + rest[0]] + rest[1:], indent) if rest else []
        lines[-1] += ")" if rest else ""
    return lines


def value(v) -> str:
    return "?" if v is None else str(v)


def spills(k: dict) -> str:
    s, ld = k["local_stores"], k["local_loads"]
    return f"{s['count']}/{ld['count']}"


def print_report(report: dict, all_loops: bool, out=sys.stdout) -> None:
    p = lambda *a: print(*a, file=out)  # noqa: E731
    p(f"SASS of {report['binary']}")
    p("(shared: static shared memory only; the dynamic part is set at launch)")
    p("")
    width = max([28] + [len(short) for short in report["kernels"]])
    p(
        f"{'kernel':{width}} {'instrs':>7} {'regs':>5} {'stack':>6} {'local':>6} {'STL/LDL':>8} "
        f"{'shared':>7}"
    )
    for short, k in report["kernels"].items():
        p(
            f"{short:{width}} {k['instructions']:7} {value(k['registers']):>5} {value(k['stack']):>6} "
            f"{value(k['local']):>6} {spills(k):>8} {value(k['shared']):>7}"
        )
    for short, k in report["kernels"].items():
        p("")
        p(f"== {short}" + (f"  ({k['copies']} copies of the same code)" if k["copies"] > 1 else ""))
        p(f"   {k['name']}")
        st, ld = k["local_stores"], k["local_loads"]
        p(
            f"   {k['instructions']} instructions, {value(k['registers'])} registers, stack frame "
            f"{value(k['stack'])} B, local {value(k['local'])} B, static shared {value(k['shared'])} B; "
            f"STL {st['count']} ({st['bytes']} B), LDL {ld['count']} ({ld['bytes']} B)"
        )
        p("   mix:")
        for line in mix_lines(k["families"], k["opcodes"], "     "):
            p(line)
        if not k["loops"] or not (all_loops or short.startswith("decode")):
            if k["loops"]:
                p(f"   {len(k['loops'])} loop(s); --all-loops shows them")
            continue
        for loop in k["loops"]:
            where = f", in {loop['parent']}" if loop["parent"] else ""
            p(
                f"   loop {loop['id']} {loop['start']}..{loop['end']}: depth {loop['depth']}{where}, "
                f"{loop['instructions']} instructions"
            )
            for line in mix_lines(loop["families"], None, "       "):
                p(line)
            p("       events (+N: other instructions before it):")
            for line in event_lines(loop):
                p("       " + line)


def change(old, new) -> str:
    if old == new:
        return str(new)
    if isinstance(old, int) and isinstance(new, int):
        return f"{old} -> {new} ({new - old:+d})"
    return f"{value(old)} -> {value(new)}"


def summary(k: dict) -> tuple:
    """What a diff compares of a kernel."""
    scalars = ("instructions", "registers", "stack", "local", "shared")
    return (
        tuple(k.get(f) for f in scalars),
        k["local_stores"]["count"],
        k["local_loads"]["count"],
        k["families"],
        [(loop["instructions"], signature(loop)) for loop in k.get("loops", [])],
    )


def print_diff(old: dict, new: dict, out=sys.stdout) -> None:
    p = lambda *a: print(*a, file=out)  # noqa: E731
    p(f"before: {old.get('binary')}")
    p(f"after:  {new['binary']}")
    ok, nk = old.get("kernels", {}), new["kernels"]
    for short in list(nk) + [s for s in ok if s not in nk]:
        if short not in nk:
            p(f"== {short}: gone")
            continue
        if short not in ok:
            p(f"== {short}: new, {nk[short]['instructions']} instructions")
            continue
        a, b = ok[short], nk[short]
        if summary(a) == summary(b):
            p(
                f"== {short}: unchanged, {b['instructions']} instructions, {b['registers']} registers"
            )
            continue
        p(f"== {short}")
        p(
            f"   instructions {change(a['instructions'], b['instructions'])}, registers "
            f"{change(a['registers'], b['registers'])}, stack {change(a['stack'], b['stack'])}, "
            f"local {change(a['local'], b['local'])}, shared {change(a['shared'], b['shared'])}"
        )
        p(
            f"   STL {change(a['local_stores']['count'], b['local_stores']['count'])}, "
            f"LDL {change(a['local_loads']['count'], b['local_loads']['count'])}"
        )
        fams = sorted(set(a["families"]) | set(b["families"]), key=family_rank)
        moved = [
            f"{f} {change(a['families'].get(f, 0), b['families'].get(f, 0))}"
            for f in fams
            if a["families"].get(f, 0) != b["families"].get(f, 0)
        ]
        for line in wrap(moved, "   mix: ") if moved else ["   mix: unchanged"]:
            p(line)
        old_loops, new_loops = a.get("loops", []), b.get("loops", [])
        if len(old_loops) != len(new_loops):
            p(f"   loops {len(old_loops)} -> {len(new_loops)} (compared in address order)")
        for la, lb in zip(old_loops, new_loops):
            head = (
                f"   loop {lb['id']}: instructions {change(la['instructions'], lb['instructions'])}"
            )
            if signature(la) == signature(lb):
                p(head + ", events unchanged")
                continue
            p(head + ", events (- before, + after):")
            before, after = event_lines(la), event_lines(lb)
            matcher = difflib.SequenceMatcher(a=before, b=after, autojunk=False)
            for tag, i1, i2, j1, j2 in matcher.get_opcodes():
                if tag == "equal":
                    lines = [f"        {line}" for line in before[i1:i2]]
                else:
                    lines = [f"      - {line}" for line in before[i1:i2]]
                    lines += [f"      + {line}" for line in after[j1:j2]]
                for line in lines:
                    p(line)


# -- the command ------------------------------------------------------------------------------


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "binary",
        nargs="?",
        type=Path,
        help="a .so, fatbinary or .cubin with sm_90a code (default: the sm_90a build in "
        "torch-ext/vexel_mla)",
    )
    parser.add_argument(
        "--json",
        nargs="?",
        const="-",
        metavar="FILE",
        help="write everything as JSON to FILE; without FILE, print the JSON instead of the report",
    )
    parser.add_argument(
        "--diff", type=Path, metavar="OLD.json", help="print before -> after against a saved --json"
    )
    parser.add_argument(
        "--kernel", metavar="TEXT", help="only the kernels whose short name contains TEXT"
    )
    parser.add_argument(
        "--all-loops", action="store_true", help="loop details for every kernel, not only decode"
    )
    parser.add_argument("--cuobjdump", type=Path, metavar="PATH", help="the cuobjdump to run")
    args = parser.parse_args(argv)

    old = None
    if args.diff is not None:
        try:
            old = json.loads(args.diff.read_text())
        except (OSError, ValueError) as e:
            sys.exit(f"sass_report: cannot read {args.diff}: {e}")
        if old.get("format") != FORMAT:
            sys.exit(f"sass_report: {args.diff} is not a report of format {FORMAT}")
    binary = args.binary or default_binary()
    if not binary.is_file():
        sys.exit(f"sass_report: {binary} is not a file")
    sass, res = disassemble(binary, args.cuobjdump)
    functions = parse_sass(sass)
    if not functions:
        sys.exit(f"sass_report: {binary} holds no SASS")
    kernels = analyse(functions, parse_resources(res), demangle(sorted({n for n, _ in functions})))
    if args.kernel:
        kernels = {s: k for s, k in kernels.items() if args.kernel in s}
    try:
        shown = binary.resolve().relative_to(ROOT)
    except ValueError:
        shown = binary.resolve()
    report = {"format": FORMAT, "binary": str(shown), "kernels": kernels}

    if args.json == "-":
        json.dump(report, sys.stdout, indent=1)
        print()
        return 0
    if args.json:
        Path(args.json).write_text(json.dumps(report, indent=1) + "\n")
    if old is not None:
        if args.kernel:
            old["kernels"] = {s: k for s, k in old["kernels"].items() if args.kernel in s}
        print_diff(old, report)
    else:
        print_report(report, args.all_loops)
    if args.json:
        print(f"\nJSON written to {args.json}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:  # a pager or head that stopped reading
        sys.stderr.close()
        sys.exit(0)
