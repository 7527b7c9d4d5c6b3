"""Both builds register the two operator schemas verbatim under their own namespace."""

import importlib

import pytest
import torch

import vexel_mla
from vexel_mla._build_names import module_name

from conftest import run_python

SCHEMAS = {
    "get_mla_metadata": "get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]",
    "mha_fwd_kvcache_mla": "mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor! vcache_, int head_size_v, Tensor! seqlens_k, Tensor! block_table, float softmax_scale, bool is_causal_, Tensor! tile_scheduler_metadata, Tensor! num_splits) -> Tensor[]",
}


def test_build_names_differ_by_build_and_have_the_module_form():
    names = {module_name(b) for b in ("cuda", "emulator")}
    assert len(names) == 2 and vexel_mla._module_name in names
    for name in names:
        suffix = name.removeprefix("_vexel_mla_")
        assert len(suffix) == 13 and suffix.isalnum() and suffix == suffix.lower()


def test_loaded_build_registers_both_schemas_verbatim(ops):
    for op, schema in SCHEMAS.items():
        expected = torch._C.parse_schema(f"{vexel_mla._module_name}::{schema}")
        assert getattr(ops, op).default._schema == expected


def test_module_object_carries_nothing():
    module = importlib.import_module(f"vexel_mla.{vexel_mla._module_name}")
    assert [n for n in dir(module) if not n.startswith("__")] == []


def test_float_for_int_is_rejected_by_the_dispatcher(ops, device):
    seqlens = torch.zeros(2, dtype=torch.int32, device=device)
    with pytest.raises(
        RuntimeError, match="Expected a value of type 'int' for argument 'num_heads_per_head_k'"
    ):
        ops.get_mla_metadata(seqlens, 64.0, 1)


@pytest.mark.skipif(
    vexel_mla.library_path("cuda") is None, reason="the sm_90a build is not present"
)
def test_sm90_build_loads_and_refuses_cpu_tensors():
    # In a child, so that loading the sm_90a build with torch.ops.load_library cannot disturb this process.
    result = run_python(
        f"""
        import torch, vexel_mla
        name = vexel_mla._build_names.module_name("cuda")
        torch.ops.load_library(str(vexel_mla.library_path("cuda")))
        ns = getattr(torch.ops, name)
        schemas = {SCHEMAS!r}
        for op, schema in schemas.items():
            assert getattr(ns, op).default._schema == torch._C.parse_schema(name + "::" + schema), op
        try:
            ns.get_mla_metadata(torch.zeros(3, dtype=torch.int32), 64, 1)
        except NotImplementedError as e:
            print(str(e).splitlines()[0])
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(
        f"Could not run '{module_name('cuda')}::get_mla_metadata' with arguments from the 'CPU' backend."
    )


def test_emulator_is_the_default_without_a_gpu():
    if torch.cuda.is_available():
        pytest.skip("a GPU is visible")
    assert vexel_mla.backend == "emulator" and vexel_mla.device == torch.device("cpu")


def test_emulated_build_defines_and_links_nothing_of_the_cuda_runtime():
    # PyTorch's CUDA libraries share the process: a cuda* symbol of ours would collide.
    import subprocess

    path = str(vexel_mla.library_path("emulator"))
    defined = subprocess.run(
        ["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True
    )
    names = [line.split()[-1] for line in defined.stdout.splitlines() if line.strip()]
    assert [n for n in names if n.lower().startswith("cuda") or n.startswith("__cuda")] == []
    needed = subprocess.run(
        ["readelf", "-d", path], capture_output=True, text=True, check=True
    ).stdout
    assert "libcudart" not in needed and "libcuda." not in needed


@pytest.mark.parametrize(
    "q_tokens,q_heads,heads_k", [(1, 128, 1), (2, 128, 1), (2, 64, 2), (3, 1, 1), (0, 16, 1)]
)
def test_fake_implementations_give_the_real_shapes_and_strides(
    ops, device, sm_count, q_tokens, q_heads, heads_k
):
    from torch._subclasses.fake_tensor import FakeTensorMode

    sm_count(132)
    seqlens = torch.tensor([100, 300], dtype=torch.int32, device=device)
    q = torch.randn(2, q_tokens, q_heads, 576, dtype=torch.bfloat16, device=device)
    kcache = torch.randn(10, 64, heads_k, 576, dtype=torch.bfloat16, device=device)
    table = torch.arange(10, dtype=torch.int32, device=device).view(2, 5)  # covers 300 tokens
    rows = max(q_tokens * q_heads // heads_k, 1)
    real_meta = ops.get_mla_metadata(seqlens, rows, heads_k)
    real = ops.mha_fwd_kvcache_mla(
        q, kcache, kcache[..., :512], 512, seqlens, table, 0.04, True, *real_meta
    )
    with FakeTensorMode(allow_non_fake_inputs=True) as mode:
        fake_args = [mode.from_tensor(t) for t in (seqlens, q, kcache, table)]
        f_seqlens, f_q, f_kcache, f_table = fake_args
        fake_meta = ops.get_mla_metadata(f_seqlens, rows, heads_k)
        fake = ops.mha_fwd_kvcache_mla(
            f_q, f_kcache, f_kcache[..., :512], 512, f_seqlens, f_table, 0.04, True, *fake_meta
        )
    vexel_mla.synchronize()
    for r, f in zip(list(real_meta) + list(real), list(fake_meta) + list(fake)):
        assert (f.shape, f.stride(), f.dtype, f.device) == (r.shape, r.stride(), r.dtype, r.device)


@pytest.mark.parametrize(
    "forced,error",
    [
        ("cuda", "vexel_mla: VEXEL_DEVICE=cuda, but "),
        ("gpu", "vexel_mla: VEXEL_DEVICE must be emulator or cuda, got 'gpu'"),
        ("emulator", None),
    ],
)
def test_forced_device_choice(forced, error):
    if forced == "cuda" and torch.cuda.is_available():
        pytest.skip("a GPU is visible")
    result = run_python("import vexel_mla; print(vexel_mla.backend)", env={"VEXEL_DEVICE": forced})
    if error is None:
        assert result.returncode == 0 and result.stdout.strip() == forced, result.stderr
    else:
        assert result.returncode != 0
        assert f"ImportError: {error}" in result.stderr, result.stderr


def test_emulated_build_refuses_a_gpus_tensors(ops, device):
    if vexel_mla.backend != "emulator":
        pytest.skip("the emulated build's kernel for GPU tensors")
    # Without a GPU the CUDA key's kernel is reached by redispatching to it.
    seqlens = torch.zeros(2, dtype=torch.int32, device=device)
    keys = torch._C.DispatchKeySet(torch._C.DispatchKey.CUDA)
    with pytest.raises(
        RuntimeError,
        match=r"^vexel-mla runs on GPUs of compute capability 9\.0 \(sm_90a\), and this build on "
        r"the emulated device with CPU tensors; got a tensor on cuda",
    ):
        ops.get_mla_metadata.default.redispatch(keys, seqlens, 64, 1)
