"""The decode table under other legal schedules of the emulated device: a seed picks the fiber
order, when each async copy lands and when each MMA retires (VEXEL_EMU_SCHEDULE_SEED). Longer
sweeps: VEXEL_TEST_SCHEDULE_SEEDS=1,2,3,... ."""

import os

import pytest
from test_decode import FP8_SCALES, NUMERIC_CASES
from test_decode import test_matches_the_float64_reference as matches_the_float64_reference

import vexel_mla

SEEDS = [int(s) for s in os.environ.get("VEXEL_TEST_SCHEDULE_SEEDS", "1,2").split(",")]


@pytest.mark.parametrize("seed", SEEDS, ids=lambda s: f"schedule seed {s}")
# The 16-bit cache, whose slices land by async copies, and an FP8 one, stored converted.
@pytest.mark.parametrize("fp8_scale", [None, FP8_SCALES[2]], ids=["16-bit", "fp8"])
@pytest.mark.parametrize("name,args,causal,sms", NUMERIC_CASES, ids=[c[0] for c in NUMERIC_CASES])
def test_decode_table_under_schedule_seed(
    ops, sm_count, monkeypatch, seed, fp8_scale, name, args, causal, sms
):
    if vexel_mla.backend != "emulator":
        pytest.skip("the schedule is the GPU's own")
    monkeypatch.setenv("VEXEL_EMU_SCHEDULE_SEED", str(seed))
    matches_the_float64_reference(ops, sm_count, name, args, causal, sms, fp8_scale)
