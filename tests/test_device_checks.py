"""Caller data that only the device reads (page indices, lengths, the schedule, num_splits) is
checked by the kernels before it addresses memory: a violation is reported through the device
printf and the launch traps, so the error, which names the check, is sticky from the next
synchronising call on. NaN inputs propagate to the affected outputs and their log-sum-exp under
every schedule."""

import math
import re
from pathlib import Path

import pytest
import torch
from test_decode import call, make_problem

import vexel_mla

from conftest import run_to_device_failure

TESTS = str(Path(__file__).resolve().parent)
DECODE = r"Device check failed \(vexel_mla/check_kernel\.h:\d+\): "
SCHEDULER = r"Device check failed \(vexel_mla/metadata\.cu:\d+\): "

# The well-formed problem of every case: lengths 100 and 300, 16 query heads on one cache head,
# 132 multiprocessors: partitions 0-1 take sequence 0 in two pieces, 2-6 sequence 1 in five, and
# 7-131 are empty; num_splits = [0, 2, 7].
MALFORMED = [
    # name, code run before the schedule is computed, code run after it, the reports the
    # failing blocks may give (blocks run in parallel: any one of them may be the first to stop)
    (
        "page index one past the last",
        "",
        "p['block_table'][0, 0] = pages",
        DECODE + r"page index outside the cache: sequence 0, column 0, value {pages}",
    ),
    (
        "page index a hundred past the last",
        "",
        "p['block_table'][1, 3] = pages + 100",
        DECODE + r"page index outside the cache: sequence 1, column 3, value {pages_100}",
    ),
    (
        "negative page index",
        "",
        "p['block_table'][1, 4] = -1",
        DECODE + r"page index outside the cache: sequence 1, column 4, value -1",
    ),
    (
        "length past the page table row",
        "p['seqlens_k'][1] = p['block_table'].shape[1] * 64 + 1",
        "",
        DECODE + r"length outside the page table: sequence 1, value {past_table}",
    ),
    (
        "length near 2^31",
        "p['seqlens_k'][0] = 2**31 - 1",
        "",
        DECODE + r"length outside the page table: sequence 0, value 2147483647",
    ),
    (
        "lengths grew after the schedule",
        "",
        "p['seqlens_k'][0] = 200",
        DECODE + r"(metadata row does not continue the previous one: partition 2, value 1|"
        r"num_splits does not match the metadata: sequence 0, value 2)",
    ),
    (
        "last length grew after the schedule",
        "",
        "p['seqlens_k'][1] = 400",
        DECODE + r"(metadata row does not continue the previous one: partition 7, value 2|"
        r"num_splits does not match the metadata: sequence 1, value 5)",
    ),
    (
        "last length grew, every partition busy",
        "os.environ['VEXEL_EMU_SM_COUNT'] = '1'",
        "p['seqlens_k'][1] = 400",
        DECODE + r"metadata does not cover the batch's lengths: partition 0, value 1",
    ),
    (
        "schedule of other lengths",
        "",
        "rows, splits = (t.clone() for t in vexel_mla.ops.get_mla_metadata(int32([300, 100], dev), 16, 1))",
        DECODE + r".*: (partition|sequence) \d+, value -?\d+",
    ),
    (
        "random metadata",
        "",
        "rows = torch.randint(-1000, 1000, rows.shape, generator=g, dtype=torch.int32)",
        DECODE + r".*: (partition|sequence) \d+, value -?\d+",
    ),
    (
        "metadata row past the batch",
        "",
        "rows[0, 0] = 3",
        DECODE + r"(metadata row begins outside the batch: partition 0, value 3|"
        r"metadata row does not continue the previous one: partition 1, value 0)",
    ),
    (
        "metadata row ending before it begins",
        "",
        "rows[1, 2] = -1",
        DECODE + r"(metadata row ends before its begin or outside the batch: partition 1, value -1|"
        r"metadata row does not continue the previous one: partition 2, value 1)",
    ),
    # An FP8 cache's scale (the report's value is its float32 bits), against the softmax scale
    # of 1 / 24: zero, negative, not a number, too large for the float32 softmax of the codes'
    # scores, and a product below float32's normal range.
    *[
        (
            f"kv_scale {name}",
            "",
            f"from test_decode import with_fp8_cache; p = with_fp8_cache(p, {scale})",
            DECODE + rf"kv_scale x softmax_scale unsound \(value: the scale's bits\): partition "
            rf"\d+, value {bits}",
        )
        for name, scale, bits in [
            ("zero", "0.0", 0),
            ("negative", "-1.0", 3212836864),
            ("NaN", "float('nan')", 2143289344),
            ("1e6", "1e6", 1232348160),
            ("1e-40", "1e-40", 71362),
        ]
    ],
    (
        "metadata row beginning before the batch",
        "",
        "rows[0, 0] = -1",
        DECODE + r"metadata row begins outside the batch: partition 0, value -1",
    ),
    (
        "only metadata row ending before it begins",
        "os.environ['VEXEL_EMU_SM_COUNT'] = '1'",
        "rows[0, 2] = -1",
        DECODE + r"metadata row ends before its begin or outside the batch: partition 0, value -1",
    ),
    (
        "only metadata row ending past the batch",
        "os.environ['VEXEL_EMU_SM_COUNT'] = '1'",
        "rows[0, 2] = 2",
        DECODE + r"metadata row ends before its begin or outside the batch: partition 0, value 2",
    ),
    (
        "metadata row beginning at a negative token",
        "",
        "rows[1, 1] = -64",
        DECODE + r"metadata row begins at a negative token: partition 1, value -64",
    ),
    (
        "metadata row ending before its begin token, the next one taking over from there",
        "",
        "rows[4, 3] = 64; rows[5, 1] = 64",
        DECODE + r"metadata row ends before its begin token: partition 4, value 64",
    ),
    (
        "metadata row skipping a block",
        "",
        "rows[3, 1] = 128",
        DECODE + r"metadata row does not continue the previous one: partition 3, value 128",
    ),
    (
        "metadata row skipping a split ordinal",
        "",
        "rows[3, 4] = 2",
        DECODE + r"metadata row does not continue the previous one: partition [34], value 2",
    ),
    (
        "negative split ordinal that the next row continues",
        "",
        "rows[0, 4] = -2; rows[1, 4] = -1",
        DECODE + r"(metadata row does not continue the previous one: partition 0, value -2|"
        r"split slot outside num_splits or the accumulators: sequence 0, value -1)",
    ),
    (
        "negative length after the schedule, one partition",
        "os.environ['VEXEL_EMU_SM_COUNT'] = '1'",
        "p['seqlens_k'][1] = -5",
        DECODE + r"length outside the page table: sequence 1, value -5",
    ),
    (
        "more splits than the schedule cuts",
        "",
        "splits[:] = int32([0, 5, 9], dev)",
        DECODE + r"(num_splits does not match the metadata: sequence (0, value 5|1, value 4)|"
        r"split slot outside num_splits or the accumulators: sequence 1, value 9)",
    ),
    (
        "one split more than the schedule cuts",
        "",
        "splits[:] = int32([0, 3, 8], dev)",
        DECODE + r"num_splits does not match the metadata: sequence 0, value 3",
    ),
    (
        "no split slot for a sequence",
        "",
        "splits[:] = int32([0, 0, 5], dev)",
        DECODE + r"split slot outside num_splits or the accumulators: sequence 0, value [01]",
    ),
    (
        "num_splits past the accumulators",
        "",
        "splits[2] = 1000",
        DECODE + r"split slot outside num_splits or the accumulators: sequence 1, value \d+",
    ),
    (
        "num_splits decreasing",
        "",
        "splits[:] = int32([0, 2, 1], dev)",
        DECODE + r"split slot outside num_splits or the accumulators: sequence 1, value \d+",
    ),
    (
        "num_splits not starting at 0",
        "",
        "splits[:] = int32([-2, 0, 5], dev)",
        DECODE + r"split slot outside num_splits or the accumulators: sequence 0, value -[12]",
    ),
    # The scheduler kernel's own checks: the decode step is not called.
    (
        "negative length",
        "p['seqlens_k'][1] = -5",
        None,
        SCHEDULER + r"negative length: sequence 1, value -5",
    ),
    (
        "block count of the batch overflows",
        "p['seqlens_k'] = int32([2**31 - 1] * 64, dev)",
        None,
        SCHEDULER + r"block count of the batch overflows: sequence 63, value 2147483647",
    ),
]


def malformed_script(before, after):
    decode = (
        ""
        if after is None
        else f"""
        {after}
        call(vexel_mla.ops, p, metadata=(rows, splits))
        """
    )
    return f"""
        import os, sys
        sys.path.insert(0, {TESTS!r})
        import torch, vexel_mla
        from conftest import int32
        from test_decode import call, make_problem
        dev = vexel_mla.device
        g = torch.Generator().manual_seed(0)
        p = make_problem(seqlens=(100, 300))
        pages = p['kcache'].shape[0]
        {before}
        rows, splits = (t.clone() for t in vexel_mla.ops.get_mla_metadata(p['seqlens_k'], 16, 1))
        {decode}
        """


@pytest.mark.parametrize("name,before,after,report", MALFORMED, ids=[c[0] for c in MALFORMED])
def test_malformed_device_data_stops_the_kernel(name, before, after, report):
    if vexel_mla.backend != "emulator":
        pytest.skip("the failure poisons the device for the rest of the process")
    # In a process of its own (the failure is sticky). Every check, the scheduler's too, reaches
    # the error.
    lines = run_to_device_failure(malformed_script(before, after), {"VEXEL_EMU_SM_COUNT": "132"})
    pages = make_problem(seqlens=(100, 300))["kcache"].shape[0]
    past_table = make_problem(seqlens=(100, 300))["block_table"].shape[1] * 64 + 1
    expected = report.format(pages=pages, pages_100=pages + 100, past_table=past_table)
    reports = [line for line in lines if line.startswith("Device check failed")]
    assert reports and [line for line in reports if not re.fullmatch(expected, line)] == []


def test_schedule_of_the_current_lengths_passes_every_check(ops, sm_count):
    # The checks accept what the scheduler produces, cut or whole, causal or not.
    for sms in (1, 3, 132):
        sm_count(sms)
        p = make_problem(seqlens=(0, 1, 64, 65, 700), q_tokens=2, q_heads=8)
        call(ops, p, causal=True)
        vexel_mla.synchronize()


NAN_CASES = [
    # name, where the NaN goes, the (sequence, token, head) outputs it reaches
    ("NaN in one query row", "q", (0, 0, 1)),
    ("NaN in one cache token", "kcache", (0, slice(None), slice(None))),
]


@pytest.mark.parametrize("name,where,reached", NAN_CASES, ids=[c[0] for c in NAN_CASES])
@pytest.mark.parametrize("sms", [132, 3, 1])
def test_nan_inputs_give_nan_outputs_and_lse(ops, sm_count, name, where, reached, sms):
    # Sequence 0 gets the NaN, sequence 1 stays finite and sequence 2 is empty; fewer
    # multiprocessors cut sequence 0 into more pieces.
    sm_count(sms)
    p = make_problem(seqlens=(500, 130, 0), q_heads=4)
    if where == "q":
        p["q"][0, 0, 1, 7] = math.nan
    else:
        page = int(p["block_table"][0, 3])
        p["kcache"][page, 10, 0, 100] = math.nan
    out, lse = call(ops, p)
    vexel_mla.synchronize()
    out, lse = out.cpu(), lse.cpu()
    b, token, head = reached
    expected_out = torch.zeros(out.shape, dtype=torch.bool)
    expected_out[b, token, head] = True
    expected_lse = torch.zeros(lse.shape, dtype=torch.bool)
    expected_lse[b, head, token] = True
    assert torch.equal(out.isnan(), expected_out)
    assert torch.equal(lse.isnan(), expected_lse)
    assert torch.all(lse[2] == math.inf) and torch.all(out[2] == 0)
    assert torch.isfinite(lse[1]).all() and torch.isfinite(out[1]).all()
