"""The emulated device's speed: one decode step on it against the same step in plain PyTorch,
on the same inputs and the same number of threads, over a fixed set of configurations.

The plain step is a paged decode as one writes it for the CPU: the pages gathered into one
float32 key tensor per sequence, two batched matrix products (scores, values) around a float32
softmax. For each configuration the script prints the plain step's median wall and CPU time and
the emulated step's ratios to them, with the race check on and off (VEXEL_EMU_RACE_CHECK), and at the end
the median ratio over the configurations. CPU time is the process's, all threads together.
The machine's other load moves the figures; the ratios, taken within one round, move less.

    .venv/bin/python bench/emulator_speed.py [--threads 2] [--runs 5] [--batch 16] ...
"""

import argparse
import itertools
import math
import os
import statistics
import sys
import time
from dataclasses import dataclass

import torch

import vexel_mla
from vexel_mla.testing import paged_problem

HEAD_SIZE, VALUE_SIZE = vexel_mla.config.head_size, vexel_mla.config.head_size_v
SCALE = HEAD_SIZE**-0.5  # both steps' softmax scale
RACE_CHECK = "VEXEL_EMU_RACE_CHECK"  # read by the emulated device at every launch
GRID = dict(batch=[4, 16], seqlen=[512, 2048], heads=[16, 64, 128])


@dataclass(frozen=True)
class Config:
    batch: int
    seqlen: int
    heads: int

    def label(self) -> str:
        return f"b{self.batch} n{self.seqlen} h{self.heads}"


def make_step(cfg: Config) -> dict:
    p = paged_problem(1, cfg.heads, 1, [cfg.seqlen] * cfg.batch, torch.bfloat16)
    p["metadata"], p["num_splits"] = vexel_mla.get_mla_metadata(p["seqlens_k"], cfg.heads, 1)
    return p


def emulated_step(p: dict) -> None:
    vexel_mla.mla_decode_with_kvcache(
        p["q"],
        p["kcache"],
        p["block_table"],
        p["seqlens_k"],
        p["metadata"],
        p["num_splits"],
        softmax_scale=SCALE,
    )
    vexel_mla.synchronize()


def torch_step(p: dict) -> torch.Tensor:
    q, seqlens = p["q"], p["seqlens_k"]
    batch, tokens, heads, _ = q.shape
    keys = p["kcache"][p["block_table"].clamp(min=0).long()].flatten(1, 2)[:, :, 0].float()
    queries = q.float().reshape(batch, tokens * heads, HEAD_SIZE)
    scores = torch.bmm(queries, keys.transpose(1, 2)) * SCALE
    visible = torch.arange(keys.shape[1]) < seqlens[:, None].long()
    scores = scores.masked_fill(~visible[:, None], -math.inf)
    prob = torch.softmax(scores, dim=-1)
    out = torch.bmm(prob, keys[..., :VALUE_SIZE])
    return out.reshape(batch, tokens, heads, VALUE_SIZE).to(q.dtype)


def timed(fn) -> tuple[float, float]:
    """Wall and CPU seconds of one call."""
    w, c = time.perf_counter(), time.process_time()
    fn()
    return time.perf_counter() - w, time.process_time() - c


def measure(cfg: Config, runs: int) -> dict:
    """The median of `runs` rounds, after one untimed call of each step. A round times the
    plain step and the emulated one with the race check on and off back to back, and its
    ratios compare them, so that a change of the machine's load between rounds (other
    processes share its cores) moves both sides of a ratio alike."""
    p = make_step(cfg)

    def emulated(race_check: str):
        os.environ[RACE_CHECK] = race_check
        emulated_step(p)

    steps = {
        "torch": lambda: torch_step(p),
        "on": lambda: emulated("1"),
        "off": lambda: emulated("0"),
    }
    saved = os.environ.get(RACE_CHECK)
    try:
        for fn in steps.values():
            fn()
        rounds = [{name: timed(fn) for name, fn in steps.items()} for _ in range(runs)]
    finally:
        if saved is None:
            os.environ.pop(RACE_CHECK, None)
        else:
            os.environ[RACE_CHECK] = saved
    row = dict(label=cfg.label())
    for i, clock in enumerate(("wall", "cpu")):
        row[f"torch_{clock}"] = statistics.median(r["torch"][i] for r in rounds)
        for mode in ("on", "off"):
            row[f"{mode}_{clock}"] = statistics.median(r[mode][i] / r["torch"][i] for r in rounds)
    return row


COLUMNS = [
    ("config", "label", ""),
    ("torch wall ms", "torch_wall", ".1f"),
    ("torch CPU ms", "torch_cpu", ".1f"),
    ("race on: wall x", "on_wall", ".2f"),
    ("CPU x", "on_cpu", ".2f"),
    ("race off: wall x", "off_wall", ".2f"),
    ("CPU x", "off_cpu", ".2f"),
]


def print_table(rows: list[dict]) -> None:
    def cell(r, key, fmt):
        value = r[key]
        return format(value * 1e3 if key.startswith("torch") else value, fmt)

    cells = [[title for title, _, _ in COLUMNS]] + [
        [cell(r, key, fmt) if key in r else "" for _, key, fmt in COLUMNS] for r in rows
    ]
    widths = [max(len(line[i]) for line in cells) for i in range(len(COLUMNS))]
    for line in cells:
        print(
            "  ".join(
                c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(line, widths))
            )
        )


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--threads", type=int, default=torch.get_num_threads())
    parser.add_argument("--runs", type=int, default=5, help="timed rounds per configuration")
    for key, values in GRID.items():
        parser.add_argument(f"--{key}", type=int, nargs="+", default=values)
    args = parser.parse_args(argv)
    if vexel_mla.backend != "emulator":
        print("the loaded build runs on the GPU: there is no emulated device to time")
        return 1
    torch.set_num_threads(args.threads)
    configs = [Config(*c) for c in itertools.product(args.batch, args.seqlen, args.heads)]
    rows = []
    for i, cfg in enumerate(configs):
        print(f"[{i + 1}/{len(configs)}] {cfg.label()}", file=sys.stderr, flush=True)
        rows.append(measure(cfg, args.runs))
    median = dict(label="median ratio")
    for key in ("on_wall", "on_cpu", "off_wall", "off_cpu"):
        median[key] = statistics.median(r[key] for r in rows)
    print(
        f"emulated decode step / plain PyTorch step, {args.threads} threads, median of "
        f"{args.runs} rounds after one untimed call; bf16 inputs, one cache head"
    )
    print_table(rows + [median])
    return 0


if __name__ == "__main__":
    sys.exit(main())
