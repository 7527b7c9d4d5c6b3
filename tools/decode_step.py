"""The main job: one decode step of a sample batch on the default device.

It schedules the batch, shows how the work is divided (a picture written to a PNG file and a
compact text form: which partition takes which blocks of which sequence), runs the attention
over a paged cache whose pages sit in random order, checks the result against a float64
computation and ends with PASS (exit status 0) or FAIL (exit status 1)."""

import argparse
import math
import random
import sys
import threading
import time
from contextlib import contextmanager
from pathlib import Path

import torch

import vexel_mla
from vexel_mla import reference
from vexel_mla.testing import Piece, paged_problem, partition_pieces, payload_bound, split_counts

PAGE, HEAD_SIZE, VALUE_SIZE = (
    vexel_mla.config.page_size,
    vexel_mla.config.head_size,
    vexel_mla.config.head_size_v,
)
# What the scheduler charges for every piece on top of its blocks, in blocks.
OVERHEAD_BLOCKS = vexel_mla.config.fixed_overhead_blocks
TEXT_WIDTH = 100
# GPU clock cycles (tens of microseconds) the stream waits before the timed step.
HOLD_CYCLES = 100_000
DEFAULT_PLOT = Path("build") / "decode_step_partition.png"
BACKEND_NAMES = {"cuda": "the GPU (sm_90a build)", "emulator": "the emulated device"}
TIME_NOTES = {"cuda": "", "emulator": " (the kernels run on this CPU: not a GPU time)"}


# -- the work partition -------------------------------------------------------------------


def piece_text(piece: Piece) -> str:
    blocks = (
        "-"
        if piece.blocks == 0
        else (
            f"{piece.first_block}"
            if piece.blocks == 1
            else f"{piece.first_block}-{piece.first_block + piece.blocks - 1}"
        )
    )
    split = f"({piece.ordinal + 1}/{piece.count})" if piece.count > 1 else ""
    return f"s{piece.seq}:{blocks}{split}"


def partition_text(
    partitions: list[list[Piece]], payload: int, width: int = TEXT_WIDTH
) -> list[str]:
    """One line per partition of at most `width` columns; runs of empty partitions fold into one."""
    label_width = len(f"{len(partitions) - 1}-{len(partitions) - 1}")
    lines = [
        f"{'part':>{label_width}}  cost  pieces as s<sequence>:<blocks>, (k/n) = piece k of a "
        f"sequence cut into n"[:width]
    ]
    p = 0
    while p < len(partitions):
        if not partitions[p]:
            run = p
            while run + 1 < len(partitions) and not partitions[run + 1]:
                run += 1
            label = f"{p}" if run == p else f"{p}-{run}"
            lines.append(f"{label:>{label_width}}  {'':>4}  empty")
            p = run + 1
            continue
        head = f"{p:>{label_width}}  {sum(x.cost for x in partitions[p]):>4}  "
        texts = [piece_text(x) for x in partitions[p]]

        def line(shown: int) -> str:
            return (
                head
                + " ".join(texts[:shown])
                + (f" +{len(texts) - shown} more" if shown < len(texts) else "")
            )

        shown = len(texts)
        while len(line(shown)) > width:
            shown -= 1
        lines.append(line(shown))
        p += 1
    lines.append(
        f"cost = blocks + {OVERHEAD_BLOCKS} per piece; payload bound {payload} per partition"
    )
    return lines


def multiprocessors() -> int:
    """The device's multiprocessor count, as the scheduler reads it."""
    return vexel_mla.ops.device_properties()[2]


def partition_count_text(rows_per_head: int, heads_k: int) -> str:
    """How many partitions the scheduler makes, and why: one decode block per partition, query
    row tile and cache head fills the multiprocessors once."""
    tiles = -(-rows_per_head // vexel_mla.config.rows_per_tile)
    sms = multiprocessors()
    partitions = min(sms // heads_k // tiles, vexel_mla.config.max_partitions)
    reason = (
        f"{sms} SMs ÷ {tiles} row tile{'s' if tiles > 1 else ''} ({rows_per_head} query rows per "
        f"cache head, {vexel_mla.config.rows_per_tile} per tile)"
    )
    reason += f" ÷ {heads_k} cache heads" if heads_k > 1 else ""
    if partitions < sms // heads_k // tiles:
        reason += f", at most {vexel_mla.config.max_partitions}"
    return f"{partitions} partitions = {reason}"


def sequence_colours(plt) -> list:
    """tab20's strong colours and then its light ones: neighbouring sequences differ in hue."""
    pairs = plt.get_cmap("tab20").colors
    return list(pairs[0::2]) + list(pairs[1::2])


def plot_partition(
    partitions: list[list[Piece]], payload: int, title: str, legend_line: str, path: Path
) -> None:
    """A stacked bar per partition: the blocks of each piece in its sequence's colour, the
    piece's overhead hatched on top of them, split pieces outlined, empty partitions marked,
    the payload bound as a line; a piece is labelled where its label fits inside its bar."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Patch

    colours = sequence_colours(plt)
    fig, ax = plt.subplots(
        figsize=(max(8.0, 0.16 * len(partitions) + 2), 5.0), layout="constrained"
    )
    labels = []  # (text, the bar it must fit in)
    for p, pieces in enumerate(partitions):
        if not pieces:
            ax.text(
                p,
                payload * 0.02,
                "empty",
                rotation=90,
                ha="center",
                va="bottom",
                fontsize=6,
                color="grey",
            )
        bottom = 0
        for x in pieces:
            colour = colours[x.seq % len(colours)]
            edge = (
                dict(edgecolor="black", linewidth=1.6)
                if x.count > 1
                else dict(edgecolor="white", linewidth=0.4)
            )
            bar = ax.bar(p, x.blocks, bottom=bottom, width=0.8, color=colour, **edge)[0]
            if x.blocks > 0:
                text = f"s{x.seq}" + (f"\n{x.ordinal + 1}/{x.count}" if x.count > 1 else "")
                label = ax.text(
                    p, bottom + x.blocks / 2, text, ha="center", va="center", fontsize=6
                )
                labels.append((label, bar))
            ax.bar(
                p,
                OVERHEAD_BLOCKS,
                bottom=bottom + x.blocks,
                width=0.8,
                color=colour,
                alpha=0.35,
                hatch="///",
                **edge,
            )
            bottom += x.cost
    ax.axhline(payload, color="red", linestyle="--", linewidth=1.2)
    ax.set_xlim(-0.6, len(partitions) - 0.4)
    ax.set_xlabel("partition (one decode block per query row tile and cache head)")
    ax.set_ylabel(f"cost (blocks of {PAGE} tokens + {OVERHEAD_BLOCKS} per piece)")
    ax.set_title(title, fontsize=10)
    ax.legend(
        handles=[
            Patch(
                facecolor="lightgrey",
                edgecolor="white",
                label="blocks of a piece (colour = sequence)",
            ),
            Patch(
                facecolor="lightgrey",
                alpha=0.35,
                hatch="///",
                edgecolor="white",
                label="per-piece overhead",
            ),
            Patch(
                facecolor="white",
                edgecolor="black",
                linewidth=1.6,
                label="piece of a split sequence",
            ),
            plt.Line2D([], [], color="red", linestyle="--", label=f"payload bound ({payload})"),
        ],
        title=legend_line,
        title_fontsize=8,
        loc="upper center",
        ncols=4,
        fontsize=8,
        framealpha=0.9,
    )
    ax.set_ylim(0, payload * 1.35)
    # Where the layout is final, drop the labels wider or taller than their bars.
    fig.canvas.draw()
    for label, bar in labels:
        inner, box = label.get_window_extent(), bar.get_window_extent()
        if inner.width > box.width or inner.height > box.height:
            label.remove()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=120)
    plt.close(fig)


# -- progress -----------------------------------------------------------------------------


@contextmanager
def phase(label: str):
    """Tells on stderr that a phase runs and, when it ends, how long it took; yields a function
    that reports (done, total) within the phase, as a rewritten line on a terminal and as a
    line every few seconds elsewhere."""
    tty = sys.stderr.isatty()
    start = last = time.perf_counter()
    print(f"{label} ...", file=sys.stderr, end="" if tty else "\n", flush=True)

    def report(done: int, total: int) -> None:
        nonlocal last
        now = time.perf_counter()
        if now - last >= (0.2 if tty else 5.0):
            last = now
            print(
                f"\r{label} ... {done}/{total}" if tty else f"{label}: {done}/{total}",
                file=sys.stderr,
                end="" if tty else "\n",
                flush=True,
            )

    yield report
    done = f"{label}: done in {time.perf_counter() - start:.1f} s"
    print(f"\r{done}\033[K" if tty else done, file=sys.stderr, flush=True)


@contextmanager
def device_progress(report):
    """Reports the finished blocks of the decode kernel, the first grid the body launches, on
    the emulated device (a long step on this CPU) until the next grid starts; on the GPU,
    where a step takes microseconds, it reports nothing."""
    if vexel_mla.backend != "emulator":
        yield
        return
    done = threading.Event()

    def poll() -> None:
        first = None  # the decode kernel's block count
        # The kernels hold no Python lock while they run, so this thread gets its turns.
        while not done.wait(0.2):
            finished, total = vexel_mla.ops.emulator_progress()
            first = first or total
            if total != first:
                return
            if first:
                report(finished, first)

    poller = threading.Thread(target=poll, daemon=True)
    poller.start()
    try:
        yield
    finally:
        done.set()
        poller.join()


# -- the decode step ----------------------------------------------------------------------


def decode(q, kcache, seqlens, block_table, scale, causal, metadata, num_splits, kv_scale):
    """Enqueues the decode step on the device; returns (out, softmax_lse). An FP8 cache comes
    with its scale."""
    return vexel_mla.ops.mla_decode(
        q, kcache, block_table, seqlens, metadata, num_splits, scale, causal, kv_scale
    )


def timed_decode(*args) -> tuple[torch.Tensor, torch.Tensor, float]:
    """Runs `decode` to the end and returns its results and its time in seconds. On the GPU a
    first call absorbs the one-time set-up, and the second is framed by events queued behind a
    short hold of the stream, so that they time the kernels and not their enqueue. The emulated
    device has no such set-up and its step is long: the one call is timed with the host clock."""
    if vexel_mla.backend == "cuda":
        decode(*args)
        begin, end = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
        torch.cuda._sleep(HOLD_CYCLES)
        begin.record()
        out, lse = decode(*args)
        end.record()
        vexel_mla.synchronize()
        return out, lse, begin.elapsed_time(end) / 1e3
    start = time.perf_counter()
    out, lse = decode(*args)
    vexel_mla.synchronize()
    return out, lse, time.perf_counter() - start


def verdict_lines(result: reference.Check, dtype_name: str) -> list[str]:
    """The check's summary; the last line is PASS or FAIL."""
    err, tol = result.out_error, result.out_tolerance
    worst = int(torch.argmax(err))
    lines = [
        f"out: largest error against float64 {err[worst].item():.2e} (sequence {worst}), tolerance "
        f"{tol[worst].item():.2e} there",
        f"     (per sequence: twice the error of the same step in plain {dtype_name})",
    ]
    for b in result.failing[:10]:
        lines.append(
            f"  sequence {b}: error {err[b].item():.2e} over its tolerance {tol[b].item():.2e}"
        )
    if len(result.failing) > 10:
        lines.append(f"  ... and {len(result.failing) - 10} more sequences over their tolerance")
    lines.append(
        f"softmax_lse: largest error against float64 {result.lse_error:.2e} (relative where "
        f"|lse| > 1), tolerance {reference.LSE_TOLERANCE:.0e}"
        + ("" if result.lse_rows_agree else "; rows without keys (+inf) differ")
    )
    lines.append("PASS" if result.passed else "FAIL")
    return lines


def positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def length(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"a cache length cannot be negative, got {value}")
    return value


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--batch", type=positive, default=32, help="sequences, with random cache lengths"
    )
    parser.add_argument(
        "--max-seqlen",
        type=positive,
        default=4096,
        help="random cache lengths are drawn from 1 .. this",
    )
    parser.add_argument(
        "--seqlens", type=length, nargs="+", help="these cache lengths instead of random ones"
    )
    parser.add_argument("--heads", type=positive, default=128, help="query heads per cache head")
    parser.add_argument("--heads-k", type=positive, default=1, help="cache heads")
    parser.add_argument(
        "--q-tokens", type=positive, default=1, help="new query tokens per sequence"
    )
    parser.add_argument("--dtype", choices=["bfloat16", "float16"], default="bfloat16")
    parser.add_argument(
        "--kv-dtype",
        choices=["same", "fp8"],
        default="same",
        help="the cache: in --dtype, or float8_e4m3fn codes with one scale",
    )
    parser.add_argument("--causal", action="store_true")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--no-check", action="store_true", help="skip the float64 check")
    parser.add_argument(
        "--plot", type=Path, default=DEFAULT_PLOT, help=f"the PNG file (default {DEFAULT_PLOT})"
    )
    return parser, parser.parse_args(argv)


def refused(parser, error: RuntimeError) -> int:
    """An operator's error, its first line, and the exit status 2 of a step that did not run."""
    print(f"{parser.prog}: {str(error).splitlines()[0]}", file=sys.stderr)
    return 2


def main(argv=None) -> int:
    parser, args = parse_args(argv)
    rng = random.Random(args.seed)
    seqlens = args.seqlens or [rng.randint(1, args.max_seqlen) for _ in range(args.batch)]
    dev, dtype = vexel_mla.device, getattr(torch, args.dtype)
    q_heads, scale = args.heads * args.heads_k, 1 / math.sqrt(HEAD_SIZE)
    config = [
        f"batch {len(seqlens)}, cache lengths {min(seqlens)}..{max(seqlens)} ({sum(seqlens)} tokens), "
        f"{args.dtype}{', fp8 cache' if args.kv_dtype == 'fp8' else ''}, "
        f"causal {'on' if args.causal else 'off'}, seed {args.seed}",
        f"{args.heads} query heads per cache head x {args.heads_k} cache head(s), {args.q_tokens} query "
        f"token(s)",
    ]
    print(f"configuration: {config[0]}\n{'':15}{config[1]}")

    with phase("preparing the inputs"):
        inputs = paged_problem(
            args.q_tokens, q_heads, args.heads_k, seqlens, dtype, seed=args.seed, device="cpu"
        )
        q, kcache, block_table = inputs["q"], inputs["kcache"], inputs["block_table"]
        kv_scale = None
        if args.kv_dtype == "fp8":
            # The kernel reads the codes; both references read the values they stand for.
            codes, kv_scale = vexel_mla.quantize_kv_cache(kcache)
            kcache = codes.double() * kv_scale.double()
            k_dev, kv_scale = codes.to(dev), kv_scale.to(dev)
        else:
            k_dev = kcache.to(dev)
        q_dev, table_dev = q.to(dev), block_table.to(dev)
        seqlens_dev = torch.tensor(seqlens, dtype=torch.int32, device=dev)
    try:
        metadata, num_splits = vexel_mla.ops.get_mla_metadata(
            seqlens_dev, args.q_tokens * args.heads, args.heads_k
        )
        vexel_mla.synchronize()
    except RuntimeError as error:
        return refused(parser, error)

    # The partition is known before the step runs: shown first, it is there to read meanwhile.
    partitions = partition_pieces(metadata.cpu(), num_splits.cpu(), seqlens)
    payload = payload_bound(seqlens, len(partitions))
    split = sum(1 for count in split_counts(num_splits.cpu()) if count > 1)
    busy = sum(1 for p in partitions if p)
    why = partition_count_text(args.q_tokens * args.heads, args.heads_k)
    print(
        f"schedule: {len(partitions)} partitions ({busy} with work), {int(num_splits[-1])} pieces, "
        f"{split} of {len(seqlens)} sequences split\n{'':10}{why}"
    )
    print("\n".join(partition_text(partitions, payload)))
    plot_partition(
        partitions,
        payload,
        "work partition of one decode step\n" + "; ".join(config),
        why,
        args.plot,
    )
    print(f"picture of the partition: {args.plot}", flush=True)

    try:
        with phase(f"decode step on {BACKEND_NAMES[vexel_mla.backend]}") as progress:
            with device_progress(progress):
                out, lse, seconds = timed_decode(
                    q_dev,
                    k_dev,
                    seqlens_dev,
                    table_dev,
                    scale,
                    args.causal,
                    metadata,
                    num_splits,
                    kv_scale,
                )
    except RuntimeError as error:
        return refused(parser, error)
    backend = vexel_mla.backend
    print(f"decode step: {seconds * 1e3:.1f} ms on {BACKEND_NAMES[backend]}{TIME_NOTES[backend]}")
    print(f"{'':13}out {tuple(out.shape)} {args.dtype}, softmax_lse {tuple(lse.shape)} float32")

    if args.no_check:
        print("not checked against float64 (--no-check)")
        return 0
    with phase("float64 reference") as progress:
        ref_out, ref_lse = reference.attention(
            q, kcache, block_table, seqlens_dev, scale, args.causal, progress=progress
        )
    with phase(f"the same step in plain {args.dtype}, for the tolerance") as progress:
        plain_out, _ = reference.attention(
            q, kcache, block_table, seqlens_dev, scale, args.causal, dtype, progress=progress
        )
    result = reference.check(out, lse, ref_out, ref_lse, plain_out)
    print("\n".join(verdict_lines(result, args.dtype)))
    return 0 if result.passed else 1


if __name__ == "__main__":
    sys.exit(main())
