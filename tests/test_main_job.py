"""The main job: its verdict, its exit status and the two forms of the work partition."""

import importlib.util
from pathlib import Path

import pytest

import vexel_mla
from vexel_mla.testing import partition_pieces, payload_bound

from conftest import int32

_found = importlib.util.spec_from_file_location(
    "decode_step", Path(__file__).parents[1] / "tools" / "decode_step.py"
)
decode_step = importlib.util.module_from_spec(_found)
_found.loader.exec_module(decode_step)

SMALL = ["--seqlens", "2", "700", "0", "130", "--heads", "16", "--q-tokens", "2", "--causal"]


def run(capsys, tmp_path, extra=()):
    status = decode_step.main(SMALL + ["--plot", str(tmp_path / "partition.png"), *extra])
    return status, capsys.readouterr().out


@pytest.mark.parametrize("cache", [[], ["--kv-dtype", "fp8"]], ids=["16-bit", "fp8"])
def test_a_correct_step_passes_and_draws_the_partition(sm_count, capsys, tmp_path, cache):
    sm_count(12)
    status, out = run(capsys, tmp_path, cache)
    assert status == 0 and out.splitlines()[-1] == "PASS", out
    assert (tmp_path / "partition.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert f"picture of the partition: {tmp_path / 'partition.png'}" in out
    assert "ms on the emulated device (the kernels run on this CPU: not a GPU time)" in out


def perturbed(name):
    def wrong(out, lse):
        vexel_mla.synchronize()  # the step's own results, complete, then one of them altered
        out, lse = out.clone(), lse.clone()
        if name == "one output value":
            out[1, 1, 5, 100] += 0.05
        elif name == "one log-sum-exp":
            lse[3, 0, 1] *= 1.01  # an error of 1e-2 relative to its magnitude
        return out, lse

    return wrong


@pytest.mark.parametrize(
    "name,line",
    [
        ("one output value", "  sequence 1: error"),
        ("one log-sum-exp", "softmax_lse: largest error against float64 1.00e-02"),
    ],
)
def test_a_wrong_result_fails_with_exit_status_1(
    sm_count, capsys, tmp_path, monkeypatch, name, line
):
    sm_count(12)
    decode = decode_step.decode
    monkeypatch.setattr(decode_step, "decode", lambda *args: perturbed(name)(*decode(*args)))
    status, out = run(capsys, tmp_path)
    assert status == 1 and out.splitlines()[-1] == "FAIL", out
    assert any(text.startswith(line) for text in out.splitlines()), out


def test_no_check_reports_no_verdict(sm_count, capsys, tmp_path):
    sm_count(12)
    status, out = run(capsys, tmp_path, ["--no-check"])
    assert status == 0 and "PASS" not in out and "not checked against float64 (--no-check)" in out


@pytest.mark.parametrize(
    "sms,seqlens,truncated",
    [
        (4, [1] * 128, True),  # many short sequences crowd the two partitions
        (80, [300, 5000, 64], False),  # 40 partitions for 3 sequences: a trailing run of empty ones
        (132, [64, 0, 64], False),
    ],
)
def test_partition_text_is_narrow_and_folds_empty_partitions(sm_count, sms, seqlens, truncated):
    sm_count(sms)
    metadata, num_splits = vexel_mla.ops.get_mla_metadata(int32(seqlens, vexel_mla.device), 128, 1)
    parts = partition_pieces(metadata.cpu(), num_splits.cpu(), seqlens)
    lines = decode_step.partition_text(parts, payload_bound(seqlens, len(parts)))
    assert max(len(text) for text in lines) <= decode_step.TEXT_WIDTH
    body = lines[1:-1]
    empty_runs = sum(1 for before, p in zip([["work"]] + parts, parts) if before and not p)
    assert len(body) == sum(1 for p in parts if p) + empty_runs
    assert sum(text.endswith("empty") for text in body) == empty_runs
    assert any(text.endswith(" more") for text in body) == truncated


@pytest.mark.parametrize(
    "sms,rows,heads_k",
    [(132, 128, 1), (132, 64, 1), (132, 65, 2), (12, 128, 1), (400, 16, 1), (7, 130, 2)],
)
def test_the_partition_count_it_explains_is_the_schedulers(sm_count, sms, rows, heads_k):
    sm_count(sms)
    metadata, _ = vexel_mla.ops.get_mla_metadata(int32([100, 900], vexel_mla.device), rows, heads_k)
    assert decode_step.partition_count_text(rows, heads_k).startswith(
        f"{metadata.shape[0]} partitions = {sms} SMs"
    )
