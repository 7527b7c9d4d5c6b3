"""One decode step through a loaded copy of the package, checked against the float64 reference:
the packaging checks run it on the installed wheel and on the hub loader's variant.

    python tools/packaging_decode.py installed        the vexel_mla that Python finds
    python tools/packaging_decode.py hub ROOT         kernels.get_local_kernel(ROOT, backend="cpu")
    python tools/packaging_decode.py hub-then-tree ROOT / tree-then-hub ROOT
                                                      both copies in one process, in that order
"""

import importlib
import math
import sys
from pathlib import Path

import torch

TREE = Path(__file__).resolve().parents[1]


def load(kind: str, root: str | None):
    if kind in ("installed", "tree"):
        package = importlib.import_module("vexel_mla")
        if Path(package.__file__).resolve().is_relative_to(TREE) != (kind == "tree"):
            sys.exit(f"vexel_mla was imported from {package.__file__}, expected the {kind} copy")
        return package
    import kernels

    return kernels.get_local_kernel(Path(root), backend="cpu")


def decode(package) -> None:
    """Runs one small decode step through the public API, and checks it against the reference."""
    dev, ref = package.device, importlib.import_module(f"{package.__name__}.reference")
    testing = importlib.import_module(f"{package.__name__}.testing")
    p = testing.paged_problem(seqlens=(70, 200), device="cpu")
    q, kcache, table, seqlens = p["q"], p["kcache"], p["block_table"], p["seqlens_k"]
    scale = 1 / math.sqrt(package.config.head_size)
    out, _ = package.mla_decode_with_kvcache(
        q.to(dev), kcache.to(dev), table.to(dev), seqlens.to(dev), softmax_scale=scale
    )
    package.synchronize()
    expected, _ = ref.attention(q, kcache, table, seqlens, scale, False)
    plain, _ = ref.attention(q, kcache, table, seqlens, scale, False, dtype=torch.bfloat16)
    err = (out.cpu().double() - expected).abs().max().item()
    plain_err = (plain.double() - expected).abs().max().item()
    if not err <= 2 * plain_err:
        sys.exit(
            f"{package.__name__}: decode differs from the reference by {err:.2e} "
            f"(plain bf16: {plain_err:.2e})"
        )
    # The paths on lines of their own, so that the first line stays short.
    print(
        f"{package.__name__}: decode on its {package.backend} build matches the reference ({err:.1e})"
    )
    print(f"  {package._module_name} of {shown(Path(package.__file__).parent)}")
    loaded = Path(package.ops.library_file())
    if loaded != package._ops.library:
        print(f"  loaded from {shown(loaded)}")


def shown(path: Path) -> Path:
    """A path in the source tree relative to it: the line's length does not depend on where the
    tree is."""
    resolved = path.resolve()
    return resolved.relative_to(TREE) if resolved.is_relative_to(TREE) else path


def main() -> None:
    kinds = {
        "installed": ["installed"],
        "hub": ["hub"],
        "hub-then-tree": ["hub", "tree"],
        "tree-then-hub": ["tree", "hub"],
    }
    wants_root = len(sys.argv) == 3
    if (
        len(sys.argv) not in (2, 3)
        or sys.argv[1] not in kinds
        or (sys.argv[1] != "installed") != wants_root
    ):
        sys.exit(__doc__)
    root = sys.argv[2] if len(sys.argv) == 3 else None
    for kind in kinds[sys.argv[1]]:
        decode(load(kind, root))


if __name__ == "__main__":
    main()
