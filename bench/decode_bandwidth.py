"""The decode step over a grid of configurations: its time, the memory bandwidth and the
arithmetic rate it reaches, and how it compares with the same step in plain PyTorch.

On the sm_90a build every configuration is timed after a warm-up with CUDA events around
each single decode call (the schedule from get_mla_metadata is computed once beforehand, as an
engine does once per step for all layers), with the L2 cache flushed before each run; it
reports the median and the spread of the runs, the bytes moved (cache, query, output and the
split accumulators) and the achieved GB/s, the FLOPs and the TFLOPS, and the time of the plain
PyTorch step as a ratio. Results go to the terminal, a CSV file and a PNG plot.

On the emulated device times say nothing about a GPU, so the same script checks every
configuration of a small grid against the float64 computation and prints the byte and FLOP
counts, and no time or bandwidth.

    .venv/bin/python bench/decode_bandwidth.py [--batch 32 64] [--seqlen 4096] [--runs 20] ...
"""

import argparse
import csv
import itertools
import math
import statistics
import sys
from dataclasses import asdict, dataclass
from pathlib import Path

import torch

import vexel_mla
from vexel_mla import reference
from vexel_mla.testing import paged_problem, split_counts

HEAD_SIZE, VALUE_SIZE, PAGE = (
    vexel_mla.config.head_size,
    vexel_mla.config.head_size_v,
    vexel_mla.config.page_size,
)
ACCUMULATOR_BYTES = 4  # the split accumulators hold float32 partial outputs and log-sum-exps
# Larger than the L2 cache of any sm_90 part, so that a run never finds the cache it reads there.
FLUSH_BYTES = 256 << 20

GRIDS = {
    "cuda": dict(
        batch=[32, 64, 128, 132],
        seqlen=[1024, 4096, 16384],
        heads=[16, 32, 64, 128],
        q_tokens=[1, 2],
        dtype=["bfloat16", "float16"],
        causal=["off", "on"],
        kv_dtype=["same", "fp8"],
    ),
    "emulator": dict(
        batch=[2],
        seqlen=[300],
        heads=[16, 128],
        q_tokens=[1, 2],
        dtype=["bfloat16", "float16"],
        causal=["off", "on"],
        kv_dtype=["same", "fp8"],
    ),
}


@dataclass(frozen=True)
class Config:
    batch: int
    seqlen: int
    heads: int
    q_tokens: int
    dtype: str
    causal: str
    kv_dtype: str = "same"  # the cache in `dtype`, or "fp8": float8_e4m3fn codes and a scale

    def label(self) -> str:
        short = {"bfloat16": "bf16", "float16": "fp16"}[self.dtype]
        return (
            f"b{self.batch} n{self.seqlen} h{self.heads} t{self.q_tokens} {short}"
            + (" fp8 cache" if self.kv_dtype == "fp8" else "")
            + (" causal" if self.causal == "on" else "")
        )


@dataclass
class Counts:
    """What one decode step moves through device memory and computes."""

    cache_bytes: int
    query_bytes: int
    output_bytes: int
    accumulator_bytes: int
    flops: int

    @property
    def total_bytes(self) -> int:
        return self.cache_bytes + self.query_bytes + self.output_bytes + self.accumulator_bytes


def count(cfg: Config, seqlens: list[int], num_splits: list[int]) -> Counts:
    """Every cached row is read once (576 channels, one byte each in an FP8 cache; the values
    are its first 512); the query
    is read and the output and log-sum-exp written once; every piece of a sequence that was
    cut is written to the split accumulators by the decode kernel and read back by the combine
    kernel. A query row multiplies 576 channels per visible key for the scores and 512 for the
    values, two FLOPs per multiply-add."""
    size = torch.empty((), dtype=getattr(torch, cfg.dtype)).element_size()
    cache_size = 1 if cfg.kv_dtype == "fp8" else size
    rows = cfg.q_tokens * cfg.heads
    split_pieces = sum(k for k in split_counts(num_splits) if k > 1)
    visible = 0
    for n in seqlens:
        for t in range(cfg.q_tokens):
            visible += max(0, n - cfg.q_tokens + 1 + t) if cfg.causal == "on" else n
    return Counts(
        cache_bytes=sum(seqlens) * HEAD_SIZE * cache_size,
        query_bytes=cfg.batch * rows * HEAD_SIZE * size,
        output_bytes=cfg.batch * rows * (VALUE_SIZE * size + 4),
        accumulator_bytes=2 * split_pieces * rows * (VALUE_SIZE + 1) * ACCUMULATOR_BYTES,
        flops=2 * cfg.heads * (HEAD_SIZE + VALUE_SIZE) * visible,
    )


def make_step(cfg: Config, seed: int = 0):
    """Device inputs of one configuration (one cache head, pages in random order) and its
    schedule. An FP8 cache's `values` are what its codes stand for, in float64, which the
    references and the plain step read."""
    dtype = getattr(torch, cfg.dtype)
    p = paged_problem(cfg.q_tokens, cfg.heads, 1, [cfg.seqlen] * cfg.batch, dtype, seed=seed)
    seqlens = p["seqlens_k"]
    metadata, num_splits = vexel_mla.ops.get_mla_metadata(seqlens, cfg.q_tokens * cfg.heads, 1)
    kcache, kv_scale, values = p["kcache"], None, p["kcache"]
    if cfg.kv_dtype == "fp8":
        kcache, kv_scale = vexel_mla.quantize_kv_cache(values)
        values = kcache.double() * kv_scale.double()
    return dict(
        q=p["q"],
        kcache=kcache,
        kv_scale=kv_scale,
        values=values,
        block_table=p["block_table"],
        seqlens=seqlens,
        causal=cfg.causal == "on",
        metadata=metadata,
        num_splits=num_splits,
    )


def kernel_step(s):
    return vexel_mla.ops.mla_decode(
        s["q"],
        s["kcache"],
        s["block_table"],
        s["seqlens"],
        s["metadata"],
        s["num_splits"],
        HEAD_SIZE**-0.5,
        s["causal"],
        s["kv_scale"],
    )


def torch_step(s):
    """The same step in plain PyTorch: gather the pages, scores in the 16-bit type, softmax in
    float32 over the visible keys, probabilities back to the 16-bit type for the values; an FP8
    cache's values are converted to the 16-bit type first, as its page gather."""
    q, seqlens = s["q"], s["seqlens"]
    q_tokens = q.shape[1]
    pages = s["values"][s["block_table"].long()].to(q.dtype)
    keys = pages.flatten(1, 2)[:, :, 0]  # (batch, tokens, 576)
    scores = torch.einsum("bthd,bnd->bhtn", q, keys).float() * HEAD_SIZE**-0.5
    ends = seqlens[:, None] - (
        q_tokens - 1 - torch.arange(q_tokens, device=q.device) if s["causal"] else 0
    )
    visible = torch.arange(keys.shape[1], device=q.device) < ends[..., None]  # (batch, t, tokens)
    scores = scores.masked_fill(~visible[:, None], -math.inf)
    lse = torch.logsumexp(scores, dim=-1)
    prob = torch.softmax(scores, dim=-1).nan_to_num(0.0).to(q.dtype)
    return torch.einsum("bhtn,bnc->bthc", prob, keys[..., :VALUE_SIZE]), lse


def gpu_times(fn, warmup: int, runs: int, flush: torch.Tensor) -> list[float]:
    """Seconds of each of `runs` calls of `fn`, each measured alone with events after a flush
    of the L2 cache; the flush also keeps the stream busy while the call is enqueued, so the
    events frame the device's work rather than the host's launch of it."""
    for _ in range(warmup):
        fn()
    begin, end = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
    times = []
    for _ in range(runs):
        flush.zero_()
        begin.record()
        fn()
        end.record()
        end.synchronize()
        times.append(begin.elapsed_time(end) / 1e3)
    return times


def spread(times: list[float]) -> float:
    """Half the interquartile range relative to the median."""
    q1, _, q3 = statistics.quantiles(times, n=4)
    return (q3 - q1) / 2 / statistics.median(times)


def measure(cfg: Config, args, flush) -> dict:
    s = make_step(cfg)
    counts = count(cfg, [cfg.seqlen] * cfg.batch, s["num_splits"].tolist())
    times = gpu_times(lambda: kernel_step(s), args.warmup, args.runs, flush)
    median = statistics.median(times)
    row = dict(
        asdict(cfg),
        **asdict(counts),
        median_ms=median * 1e3,
        spread=spread(times),
        min_ms=min(times) * 1e3,
        max_ms=max(times) * 1e3,
        gb_per_s=counts.total_bytes / median / 1e9,
        tflops=counts.flops / median / 1e12,
    )
    try:
        torch_median = statistics.median(
            gpu_times(lambda: torch_step(s), args.warmup, args.runs, flush)
        )
        row.update(torch_ms=torch_median * 1e3, speedup=torch_median / median)
    except torch.OutOfMemoryError:
        row.update(torch_ms=math.nan, speedup=math.nan)
    torch.cuda.empty_cache()
    return row


def check(cfg: Config) -> dict:
    """Kernel and plain PyTorch step against the float64 computation on the emulated device."""
    s = make_step(cfg)
    out, lse = kernel_step(s)
    vexel_mla.synchronize()
    torch_out, _ = torch_step(s)
    args = (s["q"], s["values"], s["block_table"], s["seqlens"], HEAD_SIZE**-0.5, s["causal"])
    ref_out, ref_lse = reference.attention(*args)
    plain_out, _ = reference.attention(*args, dtype=getattr(torch, cfg.dtype))
    result = reference.check(out, lse, ref_out, ref_lse, plain_out)
    counts = count(cfg, [cfg.seqlen] * cfg.batch, s["num_splits"].tolist())
    worst = int(torch.argmax(result.out_error))
    return dict(
        asdict(cfg),
        **asdict(counts),
        error=result.out_error[worst].item(),
        tolerance=result.out_tolerance[worst].item(),
        lse_error=result.lse_error,
        torch_error=(torch_out.double() - ref_out).abs().max().item(),
        verdict="PASS" if result.passed else "FAIL",
    )


def print_table(rows: list[dict], columns: list[tuple[str, str, str]]) -> None:
    """Columns of (title, key, format); the first is left-aligned, the others right-aligned."""
    cells = [[title for title, _, _ in columns]] + [
        [format(r[key], fmt) for _, key, fmt in columns] for r in rows
    ]
    widths = [max(len(line[i]) for line in cells) for i in range(len(columns))]
    for line in cells:
        print(
            "  ".join(
                c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(line, widths))
            )
        )


def plot(rows: list[dict], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    width = min(24.0, max(8.0, 0.06 * len(rows) + 3))
    fig, axes = plt.subplots(2, 1, figsize=(width, 7.0), sharex=True, layout="constrained")
    x = range(len(rows))
    colours = {
        h: c for h, c in zip(sorted({r["heads"] for r in rows}), plt.get_cmap("tab10").colors)
    }
    for ax, key, label in [(axes[0], "gb_per_s", "GB/s"), (axes[1], "tflops", "TFLOPS")]:
        for heads, colour in colours.items():
            points = [(i, r[key]) for i, r in zip(x, rows) if r["heads"] == heads]
            ax.scatter(*zip(*points), s=14, color=colour, label=f"{heads} query heads")
        ax.set_ylabel(label)
        ax.set_ylim(bottom=0)
        ax.grid(alpha=0.3)
    axes[0].legend(fontsize=8, ncols=len(colours))
    axes[0].set_title("decode step per configuration (median of the timed runs)", fontsize=10)
    if len(rows) <= 48:
        axes[1].set_xticks(
            list(x),
            [Config(**{k: r[k] for k in Config.__dataclass_fields__}).label() for r in rows],
            rotation=90,
            fontsize=6,
        )
    axes[1].set_xlabel("configuration, in the order of the CSV file")
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=120)
    plt.close(fig)


def write_csv(rows: list[dict], path: Path) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    with path.open("w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)


def at_least(minimum: int):
    def parse(text: str) -> int:
        value = int(text)
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}, got {value}")
        return value

    return parse


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    grid = GRIDS[vexel_mla.backend]
    parser.add_argument("--batch", type=at_least(1), nargs="+", default=grid["batch"])
    parser.add_argument(
        "--seqlen",
        type=at_least(1),
        nargs="+",
        default=grid["seqlen"],
        help="cached tokens per sequence",
    )
    parser.add_argument(
        "--heads",
        type=at_least(1),
        nargs="+",
        default=grid["heads"],
        help="query heads on the one cache head",
    )
    parser.add_argument("--q-tokens", type=at_least(1), nargs="+", default=grid["q_tokens"])
    parser.add_argument(
        "--dtype", choices=["bfloat16", "float16"], nargs="+", default=grid["dtype"]
    )
    parser.add_argument("--causal", choices=["off", "on"], nargs="+", default=grid["causal"])
    parser.add_argument(
        "--kv-dtype",
        choices=["same", "fp8"],
        nargs="+",
        default=grid["kv_dtype"],
        help="the cache in --dtype, or float8_e4m3fn codes with one scale",
    )
    parser.add_argument(
        "--warmup", type=at_least(1), default=5, help="untimed calls before the timed runs"
    )
    parser.add_argument(
        "--runs", type=at_least(10), default=20, help="timed runs per configuration"
    )
    parser.add_argument("--csv", type=Path, default=Path("build") / "bench" / "decode.csv")
    parser.add_argument("--plot", type=Path, default=Path("build") / "bench" / "decode.png")
    args = parser.parse_args(argv)
    configs = [
        Config(*c)
        for c in itertools.product(
            args.batch,
            args.seqlen,
            args.heads,
            args.q_tokens,
            args.dtype,
            args.causal,
            args.kv_dtype,
        )
    ]
    counts = [
        ("config", "label", ""),
        ("cache B", "cache_bytes", ".3g"),
        ("query B", "query_bytes", ".3g"),
        ("out B", "output_bytes", ".3g"),
        ("split B", "accumulator_bytes", ".3g"),
        ("FLOPs", "flops", ".3g"),
    ]

    if vexel_mla.backend == "emulator":
        print(
            "emulated device: checks against float64 and byte/FLOP counts only; its times say nothing about a GPU"
        )
        rows = []
        for i, cfg in enumerate(configs):
            print(f"[{i + 1}/{len(configs)}] {cfg.label()}", file=sys.stderr, flush=True)
            rows.append(dict(label=cfg.label(), **check(cfg)))
        print_table(
            rows,
            counts
            + [
                ("error", "error", ".2e"),
                ("torch error", "torch_error", ".2e"),
                ("verdict", "verdict", ""),
            ],
        )
        write_csv(rows, args.csv)
        print(f"CSV: {args.csv}")
        return 0 if all(r["verdict"] == "PASS" for r in rows) else 1

    flush = torch.empty(FLUSH_BYTES, dtype=torch.uint8, device=vexel_mla.device)
    rows = []
    for i, cfg in enumerate(configs):
        print(f"[{i + 1}/{len(configs)}] {cfg.label()}", file=sys.stderr, flush=True)
        rows.append(dict(label=cfg.label(), **measure(cfg, args, flush)))
    print(
        f"{torch.cuda.get_device_name()}: median of {args.runs} runs after {args.warmup} warm-up calls, "
        f"L2 flushed before each; bytes and FLOPs per step"
    )
    print_table(
        rows,
        counts
        + [
            ("median ms", "median_ms", ".3f"),
            ("spread", "spread", ".1%"),
            ("GB/s", "gb_per_s", ".0f"),
            ("TFLOPS", "tflops", ".1f"),
            ("torch ms", "torch_ms", ".3f"),
            ("speed-up", "speedup", ".1f"),
        ],
    )
    write_csv(rows, args.csv)
    plot(rows, args.plot)
    print(f"CSV: {args.csv}\nplot: {args.plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
