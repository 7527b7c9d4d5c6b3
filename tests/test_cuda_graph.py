"""A decode step (schedule and attention) captured in a CUDA graph and replayed for new cache
lengths of the same batch gives what the eager calls give."""

import pytest
import torch
from test_decode import call, make_problem

import vexel_mla

from conftest import int32

pytestmark = pytest.mark.skipif(
    vexel_mla.backend != "cuda",
    reason="CUDA graphs need a GPU of compute capability 9.0 and the sm_90a build",
)


@pytest.mark.parametrize("causal", [False, True])
def test_replay_with_new_cache_lengths_matches_eager(ops, causal):
    # Every sequence has pages for 2560 tokens, so any length up to that is a valid replay.
    p = make_problem(seqlens=(2560, 2560, 2560, 2560), q_tokens=2, q_heads=128)
    seqlens = p["seqlens_k"]

    side = torch.cuda.Stream()
    side.wait_stream(torch.cuda.current_stream())
    with torch.cuda.stream(side):
        call(ops, p, causal=causal)  # first launches outside the capture
    torch.cuda.current_stream().wait_stream(side)
    graph = torch.cuda.CUDAGraph()
    with torch.cuda.graph(graph):
        out, lse = call(ops, p, causal=causal)

    for lengths in [(1, 2560, 700, 64), (2500, 0, 129, 2048), (2560, 2560, 2560, 2560)]:
        seqlens.copy_(int32(lengths, seqlens.device))
        graph.replay()
        eager_out, eager_lse = call(ops, p, causal=causal)
        torch.cuda.synchronize()
        assert torch.equal(out, eager_out), lengths
        assert torch.equal(lse, eager_lse), lengths


@pytest.mark.parametrize("records", [False, True], ids=["rows", "records"])
def test_sparse_replay_with_new_lists_matches_eager(records):
    # The partition is made inside the graph from the lists' fixed shape; new slots are copied
    # into the captured list before each replay.
    from test_sparse_decode import SCALE, problem, records_of

    q, cache, indices = problem(batch=4, q_tokens=2, heads=64, topk=2048, pages=64)
    kv_cache = records_of(cache) if records else cache

    def step():
        return vexel_mla.mla_decode_sparse(q, kv_cache, indices, softmax_scale=SCALE)

    side = torch.cuda.Stream()
    side.wait_stream(torch.cuda.current_stream())
    with torch.cuda.stream(side):
        step()  # first launches outside the capture
    torch.cuda.current_stream().wait_stream(side)
    graph = torch.cuda.CUDAGraph()
    with torch.cuda.graph(graph):
        out, lse = step()

    for seed in range(3):
        _, _, new = problem(batch=4, q_tokens=2, heads=64, topk=2048, pages=64, seed=seed + 1)
        new[0, 1, :1000] = -1
        indices.copy_(new)
        graph.replay()
        eager_out, eager_lse = step()
        torch.cuda.synchronize()
        assert torch.equal(out, eager_out), seed
        assert torch.equal(lse, eager_lse), seed
