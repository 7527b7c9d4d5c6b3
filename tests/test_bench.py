"""The decode benchmark's counts, and a smoke run of its emulated-device path."""

import csv
import importlib.util
import os
from pathlib import Path

import pytest
import torch

import vexel_mla


def _load(name: str):
    found = importlib.util.spec_from_file_location(
        name, Path(__file__).parents[1] / "bench" / f"{name}.py"
    )
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


bench = _load("decode_bandwidth")
speed = _load("emulator_speed")


def test_counts_of_a_small_causal_step():
    cfg = bench.Config(batch=2, seqlen=100, heads=16, q_tokens=2, dtype="bfloat16", causal="on")
    # Sequence 0 kept whole, sequence 1 cut into 3 pieces.
    counts = bench.count(cfg, [100, 100], [0, 1, 4])
    assert counts.cache_bytes == 2 * 100 * 576 * 2
    assert counts.query_bytes == 2 * 2 * 16 * 576 * 2
    assert counts.output_bytes == 2 * 2 * 16 * (512 * 2 + 4)
    assert counts.accumulator_bytes == 2 * 3 * 2 * 16 * 513 * 4
    # The first new token sees 99 keys, the second 100.
    assert counts.flops == 2 * 16 * (576 + 512) * 2 * (99 + 100)
    # An FP8 cache is read at one byte per channel; nothing else changes.
    fp8 = bench.count(bench.Config(**{**cfg.__dict__, "kv_dtype": "fp8"}), [100, 100], [0, 1, 4])
    assert fp8.cache_bytes == 2 * 100 * 576
    assert (fp8.query_bytes, fp8.output_bytes, fp8.flops) == (
        counts.query_bytes,
        counts.output_bytes,
        counts.flops,
    )


def test_emulated_run_checks_and_counts_without_a_time(tmp_path, capsys):
    if vexel_mla.backend != "emulator":
        pytest.skip("the GPU path times the full grid")
    status = bench.main(
        [
            "--heads",
            "16",
            "--q-tokens",
            "2",
            "--dtype",
            "float16",
            "--causal",
            "on",
            "--kv-dtype",
            "same",
            "fp8",
            "--csv",
            str(tmp_path / "decode.csv"),
        ]
    )
    out = capsys.readouterr().out
    assert status == 0, out
    rows = list(csv.DictReader((tmp_path / "decode.csv").open()))
    assert [(r["kv_dtype"], r["verdict"]) for r in rows] == [("same", "PASS"), ("fp8", "PASS")]
    assert int(rows[0]["flops"]) == 2 * 16 * (576 + 512) * 2 * (299 + 300)
    assert int(rows[1]["cache_bytes"]) * 2 == int(rows[0]["cache_bytes"])
    assert "GB/s" not in out and "median" not in out


def test_emulator_speed_reports_both_race_check_modes(capsys, monkeypatch):
    if vexel_mla.backend != "emulator":
        pytest.skip("times the emulated device")
    monkeypatch.setenv("VEXEL_EMU_RACE_CHECK", "1")
    # The process's own thread count, which the benchmark sets for the rest of the process.
    threads = str(torch.get_num_threads())
    args = ["--threads", threads, "--runs", "1", "--batch", "2", "--seqlen", "64", "--heads", "16"]
    assert speed.main(args) == 0
    lines = capsys.readouterr().out.splitlines()
    assert "race on: wall x" in lines[1] and "race off: wall x" in lines[1]
    assert lines[2].startswith("b2 n64 h16") and lines[3].startswith("median ratio")
    assert len(lines[3].split()) == 6, "the median row has both modes' wall and CPU ratios"
    # The benchmark leaves the race check as it found it.
    assert os.environ["VEXEL_EMU_RACE_CHECK"] == "1"
