"""The SASS report's parser on lines of the sm_90a build's `cuobjdump -sass` output, renumbered
into one small function: an outer loop around a softmax-like inner loop, and a cold block after
the exit that branches back, which is no loop. Needs no disassembler."""

import importlib
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parents[1] / "tools"))
sass_report = importlib.import_module("sass_report")

MANGLED = (
    "_ZN5vexel28vexel_fwd_splitkv_mla_kernelINS_18FwdKernelTraitsMlaILi576ELi64ELi64ELi8EN7cutlass"
    "10bfloat16_tELi512ES3_EELb1ENS_16SharedStorageMlaIS4_EEEEvNS_12FwdMlaParamsE"
)
SASS = f"""
Fatbin elf code:
================
arch = sm_90a

	code for sm_90a
		Function : {MANGLED}
	.headerflags	@"EF_CUDA_ACCELERATORS EF_CUDA_SM90 EF_CUDA_VIRTUAL_SM(EF_CUDA_SM90)"
        /*0000*/                   LDC R1, c[0x0][0x28] ;                                  /* 0x00000a00ff017b82 */
                                                                                           /* 0x000e300000000800 */
        /*0010*/               @P0 EXIT ;                                                  /* 0x000000000000094d */
        /*0020*/                   BAR.SYNC.DEFER_BLOCKING 0x0 ;                           /* 0x0000000000007b1d */
        /*0030*/                   BAR.SYNC.DEFER_BLOCKING 0x0 ;                           /* 0x0000000000007b1d */
        /*0040*/                   WARPGROUP.ARRIVE ;                                      /* 0x00000000000079c5 */
        /*0050*/                   HGMMA.64x64x16.F32.BF16 R152, gdesc[UR8], RZ, !UPT ;    /* 0x00e00000089879f0 */
        /*0060*/                   UIADD3 UR9, UR60, 0x20, URZ ;                           /* 0x000000203c097890 */
        /*0070*/                   UMOV UR8, UR10 ;                                        /* 0x0000000a00087c82 */
        /*0080*/                   HGMMA.64x64x16.F32.BF16 R152, gdesc[UR8], R152, gsb0 ;  /* 0x00e00000089879f0 */
        /*0090*/                   WARPGROUP.DEPBAR.LE gsb0, 0x0 ;                         /* 0x00008000000079c5 */
        /*00a0*/                   FMNMX R196, R152, R207, !PT ;                           /* 0x000000cf98c47209 */
        /*00b0*/              @!PT LDS RZ, [RZ] ;                                          /* 0x00000000fffff984 */
        /*00c0*/                   BAR.ARV 0x8, 0x100 ;                                    /* 0x0204000000007b1d */
        /*00d0*/                   WARPGROUP.ARRIVE ;                                      /* 0x00000000000079c5 */
        /*00e0*/                   HGMMA.64x256x16.F32.BF16 R24, R152, gdesc[UR8].tnspB, R24, gsb0 ;  /* 0x43e0000898187df0 */
        /*00f0*/                   WARPGROUP.DEPBAR.LE gsb0, 0x1 ;                         /* 0x00008000000079c5 */
        /*0100*/                   STL [R1+0x8], R0 ;                                      /* 0x0000080001007387 */
        /*0110*/               @P0 BRA 0x30 ;                                              /* 0xffffffec009c0947 */
        /*0120*/               @P1 BRA 0x150 ;                                             /* 0x0000003000f81947 */
        /*0130*/              @!P0 BRA 0x20 ;                                              /* 0xffffff5800b48947 */
        /*0140*/                   EXIT ;                                                  /* 0x000000000000794d */
        /*0150*/                   BPT.TRAP 0x1 ;                                          /* 0x000000040000795c */
        /*0160*/                   BRA 0x130 ;                                             /* 0xfffffff000007947 */
        /*0170*/                   BRA 0x170;                                              /* 0xfffffffc00fc7947 */
        /*0180*/                   NOP;                                                    /* 0x0000000000007918 */
"""
RESOURCES = f"""
Resource usage:
 Common:
  GLOBAL:674 CONSTANT[4]:232
 Function {MANGLED}:
  REG:222 STACK:0 SHARED:1024 LOCAL:0 CONSTANT[0]:768 TEXTURE:0 SURFACE:0 SAMPLER:0
"""
DEMANGLED = (
    "void vexel::vexel_fwd_splitkv_mla_kernel<vexel::FwdKernelTraitsMla<576, 64, 64, 8, "
    "cutlass::bfloat16_t, 512, cutlass::bfloat16_t>, true, vexel::SharedStorageMla<"
    "vexel::FwdKernelTraitsMla<576, 64, 64, 8, cutlass::bfloat16_t, 512, cutlass::bfloat16_t> > "
    ">(vexel::FwdMlaParams)"
)


def report():
    functions = sass_report.parse_sass(SASS)
    usage = sass_report.parse_resources(RESOURCES)
    return sass_report.analyse(functions, usage, {MANGLED: DEMANGLED})


def test_kernel_totals_resources_and_mix():
    kernel = report()["decode bf16 causal"]
    assert kernel["instructions"] == 23  # the self-branch and NOP of the padding left out
    assert (kernel["registers"], kernel["stack"], kernel["shared"]) == (222, 0, 1024)
    assert kernel["local_stores"] == {"count": 1, "bytes": 4}
    families = kernel["families"]
    assert families["HGMMA.64x64x16"] == 2 and families["HGMMA.64x256x16"] == 1
    assert families["WARPGROUP.DEPBAR.LE gsb0,0"] == 1
    assert families["WARPGROUP.DEPBAR.LE gsb0,1"] == 1
    assert families["BAR.SYNC 0x0"] == 2 and families["BAR.ARV 0x8,0x100"] == 1
    assert families["never-executed"] == 1 and "LDS" not in families


def test_loops_nest_and_the_cold_branch_back_is_no_loop():
    loops = report()["decode bf16 causal"]["loops"]
    shape = [(loop["id"], loop["start"], loop["end"], loop["parent"]) for loop in loops]
    assert shape == [("L0", "0x20", "0x130", None), ("L1", "0x30", "0x110", "L0")]
    # The outer body holds the cold block, which returns into it.
    assert loops[0]["instructions"] == 20 and loops[1]["instructions"] == 15


def test_event_sequence_of_a_loop_body():
    inner = report()["decode bf16 causal"]["loops"][1]
    lines = [line.split(None, 1) for line in sass_report.event_lines(inner)]
    assert lines == [
        ["+0", "BAR.SYNC 0x0"],
        ["+0", "WARPGROUP.ARRIVE"],
        ["+0", "HGMMA.64x64x16 x2 (+2 between) gsb0 = commit"],
        ["+0", "WARPGROUP.DEPBAR.LE gsb0, 0"],
        ["+2", "BAR.ARV 0x8, 0x100"],
        ["+0", "WARPGROUP.ARRIVE"],
        ["+0", "HGMMA.64x256x16 x1 gsb0 = commit"],
        ["+0", "WARPGROUP.DEPBAR.LE gsb0, 1"],
        ["+2", "(end of the body)"],
    ]
    outer = report()["decode bf16 causal"]["loops"][0]
    assert [e["kind"] for e in outer["events"]] == ["bar", "loop"]
    assert outer["tail"] == 4


def test_an_uncommitted_run_ends_at_the_next_event():
    code = [
        sass_report.parse_instruction(line)
        for line in [
            "/*0000*/ WARPGROUP.ARRIVE ;",
            "/*0010*/ HGMMA.64x64x16.F32 R152, gdesc[UR8], R152 ;",
            "/*0020*/ HGMMA.64x64x16.F32 R152, gdesc[UR8], R152 ;",
            "/*0030*/ WARPGROUP.ARRIVE ;",
            "/*0040*/ HGMMA.64x64x16.F32 R152, gdesc[UR8], R152, gsb0 ;",
            "/*0050*/ @P0 BRA 0x0 ;",
        ]
    ]
    (loop,) = sass_report.find_loops(code)
    runs = [e for e in sass_report.events(code, loop, [])["events"] if e["kind"] == "mma"]
    assert [(r["count"], r["commit"]) for r in runs] == [(2, False), (1, True)]


def decode_kernel(cache: str) -> str:
    return (
        "void vexel::vexel_fwd_splitkv_mla_kernel<vexel::FwdKernelTraitsMla<576, 64, 64, 8, "
        f"cutlass::{'half_t' if 'half_t' in cache else 'bfloat16_t'}, 512, {cache}>, false, "
        "vexel::SharedStorageMla<S> >(vexel::FwdMlaParams)"
    )


@pytest.mark.parametrize(
    "cache,short",
    [
        ("cutlass::bfloat16_t", "decode bf16 non-causal"),
        ("cutlass::float_e4m3_t", "decode bf16/fp8 non-causal"),
        ("vexel::GatheredRows<cutlass::bfloat16_t>", "decode bf16/rows non-causal"),
        ("vexel::GatheredRows<cutlass::half_t>", "decode fp16/rows non-causal"),
        ("vexel::GatheredRecords", "decode bf16/records non-causal"),
    ],
)
def test_a_decode_kernel_is_named_by_its_cache_format(cache, short):
    assert sass_report.short_name(decode_kernel(cache)) == short
