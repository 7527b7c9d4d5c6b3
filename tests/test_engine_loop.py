"""An engine's decode loop, and an example of one: a small MLA attention stack in plain PyTorch
(latent down-projection with its norm, a rotary part, the up-projections absorbed into the query
and the output) prefills prompts into a paged cache through write_kv_cache and decodes steps in
which sequences join and leave, two sequences share their first page, and one step carries two
query tokens per sequence. Each step computes the schedule once and every layer reuses it.

Every step's outputs are held to the decode tests' rule against the same stack computed in
float64 with dense attention in the model's own (not absorbed) form: per sequence, the error may
be at most twice that of the stack run in bfloat16 with plain attention in bfloat16."""

import math
from dataclasses import dataclass, field

import torch

import vexel_mla
from vexel_mla.reference import attention as plain_attention
from vexel_mla.reference import sparse_attention

PAGE = vexel_mla.config.page_size
RECORD = vexel_mla.config.record_bytes
LATENT, ROPE = 512, 64  # the cache row: normalised latent, then the rotary key part
NOPE, V_HEAD = 128, 128  # the model's per-head query-key and value sizes before absorption
HIDDEN, HEADS, LAYERS = 256, 16, 2
# The model's attention scale: its scores are those of 192-channel heads.
SCALE = (NOPE + ROPE) ** -0.5


def rope(x, positions):
    """Rotary embedding of the last dimension (rotate-half form) at the tokens' positions."""
    half = x.shape[-1] // 2
    freq = 10000.0 ** (-torch.arange(half, dtype=torch.float64) / half)
    angle = positions.double()[:, None] * freq  # (tokens, half)
    while angle.dim() < x.dim():
        angle = angle.unsqueeze(-2)
    cos, sin = angle.cos().to(x), angle.sin().to(x)
    lo, hi = x[..., :half], x[..., half:]
    return torch.cat([lo * cos - hi * sin, hi * cos + lo * sin], dim=-1)


def rms_norm(x):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-6)


def make_weights(seed=0):
    g = torch.Generator().manual_seed(seed)

    def w(*shape):
        return torch.randn(*shape, generator=g, dtype=torch.float64) / math.sqrt(shape[-1])

    return [
        dict(
            q=w(HEADS * (NOPE + ROPE), HIDDEN),
            down=w(LATENT + ROPE, HIDDEN),
            up_k=w(HEADS, NOPE, LATENT),
            up_v=w(HEADS, V_HEAD, LATENT),
            o=w(HIDDEN, HEADS * V_HEAD),
        )
        for _ in range(LAYERS)
    ]


def mm(equation, a, b):
    """A product in the operands' type as the GPU makes it: accumulated in float32 (float64 for
    float64), rounded once (the CPU's bfloat16 products are slow)."""
    wide = torch.float64 if a.dtype == torch.float64 else torch.float32
    return torch.einsum(equation, a.to(wide), b.to(wide)).to(a.dtype)


def project(weights, x, positions):
    """One layer's query (tokens, heads, nope), (tokens, heads, rope) and its cache row."""
    q = mm("tc,oc->to", rms_norm(x), weights["q"]).view(-1, HEADS, NOPE + ROPE)
    down = mm("tc,oc->to", rms_norm(x), weights["down"])
    row = torch.cat([rms_norm(down[:, :LATENT]), rope(down[:, LATENT:], positions)], dim=-1)
    return q[..., :NOPE], rope(q[..., NOPE:], positions), row


@dataclass
class Sequence:
    positions: int = 0  # tokens in its cache
    pages: list = field(default_factory=list)


class PagedStack:
    """The stack as an engine runs it, in `dtype`, over a paged cache per layer. `attend` is the
    attention over the cache: (q, cache, block_table, cache_seqlens, metadata, causal) -> out;
    `write` puts rows into the cache's slots."""

    def __init__(self, weights, dtype, pages, attend, write, device, records=False):
        self.weights = [{k: v.to(dtype).to(device) for k, v in w.items()} for w in weights]
        self.dtype, self.device, self.attend, self.write = dtype, device, attend, write
        # A 16-bit cache, or one of FP8 records.
        row, cache_dtype = (RECORD, torch.uint8) if records else (LATENT + ROPE, dtype)
        self.caches = [
            torch.zeros(pages, PAGE, 1, row, dtype=cache_dtype, device=device)
            for _ in range(LAYERS)
        ]

    def step(self, seqs, x, tokens):
        """Runs `tokens` new tokens of every sequence in `seqs` (x: (batch, tokens, HIDDEN)),
        their rows written first; returns the final hidden states."""
        batch = len(seqs)
        lens = [s.positions + tokens for s in seqs]
        width = max(-(-n // PAGE) for n in lens) + 1  # padded: entries past a length are -1
        table = torch.full((batch, width), -1, dtype=torch.int32)
        for b, s in enumerate(seqs):
            table[b, : len(s.pages)] = torch.tensor(s.pages, dtype=torch.int32)
        positions = torch.tensor([s.positions + t for s in seqs for t in range(tokens)])
        slots = [
            s.pages[p // PAGE] * PAGE + p % PAGE
            for s in seqs
            for p in range(s.positions, s.positions + tokens)
        ]
        # One padding row, as a batch padded to a captured size has: slot -1 skips it.
        slot_mapping = torch.tensor(slots + [-1], dtype=torch.int64, device=self.device)
        block_table = table.to(self.device)
        cache_seqlens = torch.tensor(lens, dtype=torch.int32, device=self.device)
        metadata = vexel_mla.get_mla_metadata(cache_seqlens, tokens * HEADS, 1)  # once per step
        h = x.reshape(batch * tokens, HIDDEN).to(self.dtype).to(self.device)
        for weights, cache in zip(self.weights, self.caches):
            q_nope, q_rope, row = project(weights, h, positions.to(self.device))
            rows = torch.cat([row, torch.full_like(row[:1], 7.0)])  # the padding row's garbage
            self.write(cache, rows[:, None], slot_mapping)
            # Absorbed: the key up-projection moves into the query, the value one after.
            q_latent = mm("thn,hnc->thc", q_nope, weights["up_k"])
            q = torch.cat([q_latent, q_rope], dim=-1).view(batch, tokens, HEADS, LATENT + ROPE)
            out = self.attend(q, cache, block_table, cache_seqlens, metadata, tokens > 1)
            out = out.reshape(batch * tokens, HEADS, LATENT)
            o = mm("thc,hvc->thv", out, weights["up_v"]).reshape(-1, HEADS * V_HEAD)
            h = h + mm("tv,ov->to", o, weights["o"])
        for s in seqs:
            s.positions += tokens
        return rms_norm(h).view(batch, tokens, HIDDEN)


class DenseStack:
    """The same stack in float64 with dense attention in the model's form: every token's key and
    value are up-projected from its latent, and the scores are over 192 channels."""

    def __init__(self, weights):
        self.weights = weights
        self.history = {}  # sequence name -> per layer, (keys (n, heads, 192), values (n, heads, 128))

    def share(self, name, source, tokens):
        self.history[name] = [(k[:tokens], v[:tokens]) for k, v in self.history[source]]

    def step(self, names, x, tokens):
        out = []
        empty = (
            torch.zeros(0, HEADS, NOPE + ROPE, dtype=torch.float64),
            torch.zeros(0, HEADS, V_HEAD, dtype=torch.float64),
        )
        for name, xb in zip(names, x):
            layers = self.history.setdefault(name, [empty] * LAYERS)
            start = layers[0][0].shape[0]
            positions = torch.arange(start, start + tokens)
            h = xb.double()
            for layer, weights in enumerate(self.weights):
                q_nope, q_rope, row = project(weights, h, positions)
                latent, k_rope = row[:, :LATENT], row[:, LATENT:]
                k_nope = torch.einsum("nc,hkc->nhk", latent, weights["up_k"])
                k = torch.cat([k_nope, k_rope[:, None].expand(-1, HEADS, -1)], dim=-1)
                v = torch.einsum("nc,hvc->nhv", latent, weights["up_v"])
                keys, values = (torch.cat(p) for p in zip(layers[layer], (k, v)))
                layers[layer] = (keys, values)
                scores = torch.einsum("thk,nhk->htn", torch.cat([q_nope, q_rope], -1), keys) * SCALE
                visible = torch.arange(start + tokens)[None, :] <= positions[:, None]
                p = torch.softmax(scores.masked_fill(~visible, -math.inf), dim=-1)
                o = torch.einsum("htn,nhv->thv", p, values).reshape(tokens, HEADS * V_HEAD)
                h = h + o @ weights["o"].T
            out.append(rms_norm(h))
        return torch.stack(out)


def vexel_attend(q, cache, block_table, cache_seqlens, metadata, causal):
    out = torch.empty(*q.shape[:3], LATENT, dtype=q.dtype, device=q.device)  # the engine's buffer
    return vexel_mla.mla_decode_with_kvcache(
        q,
        cache,
        block_table,
        cache_seqlens,
        *metadata,
        softmax_scale=SCALE,
        causal=causal,
        out=out,
        return_lse=False,
    )


def bf16_attend(q, cache, block_table, cache_seqlens, metadata, causal):
    out, _ = plain_attention(
        q, cache, block_table, cache_seqlens, SCALE, causal, dtype=torch.bfloat16
    )
    return out.to(q.device)


def index_write(cache, rows, slot_mapping):
    keep = slot_mapping >= 0
    cache.view(-1, 1, LATENT + ROPE)[slot_mapping[keep]] = rows[keep]


def test_engine_decode_loop_matches_the_dense_float64_stack(sm_count):
    sm_count(32)  # a prefill of 100 tokens takes 25 row tiles; steps split the longer sequences
    g = torch.Generator().manual_seed(1)
    weights = make_weights()
    device = vexel_mla.device
    pool = torch.randperm(16, generator=g).tolist()  # free pages, in no particular order
    engine = PagedStack(weights, torch.bfloat16, 16, vexel_attend, vexel_mla.write_kv_cache, device)
    plain = PagedStack(weights, torch.bfloat16, 16, bf16_attend, index_write, device)
    dense = DenseStack(weights)
    live = {}  # name -> (engine's, plain's) Sequence

    def run(names, tokens):
        x = torch.randn(len(names), tokens, HIDDEN, generator=g, dtype=torch.float64)
        for name in names:
            need = -(-(live[name][0].positions + tokens) // PAGE) - len(live[name][0].pages)
            new = [pool.pop(0) for _ in range(need)]
            for s in live[name]:
                s.pages.extend(new)
        got = engine.step([live[n][0] for n in names], x, tokens)
        plain_out = plain.step([live[n][1] for n in names], x, tokens)
        want = dense.step(names, x, tokens)
        vexel_mla.synchronize()
        err = (got.cpu().double() - want).abs().flatten(1).amax(1)
        plain_err = (plain_out.cpu().double() - want).abs().flatten(1).amax(1)
        assert bool((err <= (2 * plain_err).clamp(min=1e-6)).all()), (names, tokens, err, plain_err)

    def join(name, prompt, shares=None):
        live[name] = (Sequence(), Sequence())
        if shares is not None:  # the first page is the other sequence's, already written
            for s, other in zip(live[name], live[shares]):
                s.pages, s.positions = [other.pages[0]], PAGE
            dense.share(name, shares, PAGE)
            prompt -= PAGE
        run([name], prompt)  # the prefill: the prompt's tokens as one causal step

    def leave(name):
        pool.extend(live.pop(name)[0].pages)

    join("a", 70)
    join("b", 100)
    join("c", 84, shares="a")
    for step in range(10):
        if step == 4:
            join("d", 40)
        if step == 7:
            leave("b")
            join("e", 30)  # on b's pages, which still hold b's rows
        run(sorted(live), 2 if step == 5 else 1)


# The sparse layer's toy indexer: of the cache positions a query token sees, the TOPK of least
# hash, in hash order; a shorter history is padded with -1 in front.
TOPK = 48


def selected_slots(block_table, cache_seqlens, tokens):
    table, lens = block_table.cpu().long(), cache_seqlens.cpu().long()
    indices = torch.full((len(lens), tokens, TOPK), -1, dtype=torch.int32)
    for b, length in enumerate(lens.tolist()):
        for t in range(tokens):
            seen = torch.arange(length - tokens + t + 1)
            chosen = seen[torch.argsort(seen * 2654435761 % 1009)[:TOPK]]
            indices[b, t, TOPK - len(chosen) :] = (
                table[b, chosen // PAGE] * PAGE + chosen % PAGE
            ).int()
    return indices.to(block_table.device)


def sparse_attend_with(attention):
    def attend(q, cache, block_table, cache_seqlens, metadata, causal):
        return attention(q, cache, selected_slots(block_table, cache_seqlens, q.shape[1]))

    return attend


def vexel_sparse(q, cache, indices):
    return vexel_mla.mla_decode_sparse(q, cache, indices, softmax_scale=SCALE, return_lse=False)


def reference_sparse(dtype):
    return lambda q, cache, indices: sparse_attention(q, cache, indices, SCALE, dtype)[0].to(
        q.device
    )


def test_engine_loop_with_a_sparse_layer_over_fp8_records(sm_count):
    # An engine's step with sparse attention: rows written as FP8 records, every query token's
    # top-k slots chosen by the indexer, the sparse decode over them. Held to the same rule
    # against the stack computed in float64 over the same slots of an unquantised cache.
    sm_count(32)  # the prefill's 70 tokens take 18 row tiles in the step's paged schedule
    g = torch.Generator().manual_seed(2)
    weights = make_weights(seed=3)
    device = vexel_mla.device
    pages = 8
    # The engine's and the plain bf16 stacks over records, and the float64 one over the rows.
    stacks = [
        PagedStack(weights, dtype, pages, sparse_attend_with(attention), write, device, records)
        for dtype, attention, write, records in [
            (torch.bfloat16, vexel_sparse, vexel_mla.write_kv_cache, True),
            (torch.bfloat16, reference_sparse(torch.bfloat16), vexel_mla.write_kv_cache, True),
            (torch.float64, reference_sparse(torch.float64), index_write, False),
        ]
    ]
    seqs = [[Sequence(pages=[3, 5]), Sequence(pages=[0, 6, 1])] for _ in stacks]
    for tokens in (70, 1, 2, 1):  # a prefill, then decode steps of one and two query tokens
        x = torch.randn(2, tokens, HIDDEN, generator=g, dtype=torch.float64)
        got, plain_out, want = (st.step(ss, x, tokens) for st, ss in zip(stacks, seqs))
        vexel_mla.synchronize()
        want = want.cpu()
        err = (got.cpu().double() - want).abs().flatten(1).amax(1)
        plain_err = (plain_out.cpu().double() - want).abs().flatten(1).amax(1)
        assert bool((err <= (2 * plain_err).clamp(min=1e-6)).all()), (tokens, err, plain_err)
