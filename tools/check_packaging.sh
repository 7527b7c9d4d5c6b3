#!/usr/bin/env bash
# Packaging checks, run by `bash tools/dev test` after the builds, with the project
# environment's python first on PATH:
#  - the release wheel is made from the objects already built (nothing compiles again), is
#    abi3 with a manylinux tag, carries every build and depends on the PyTorch it was built
#    against and on nothing else; installed into a fresh environment, it imports and runs one
#    decode step from outside the source tree;
#  - the hub loader (`kernels`) loads the CPU variant of `tools/dev hub`, alone and next to
#    the source tree's package in one process, and runs one decode step through each.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_packaging: $*" >&2; exit 1; }

logs=(build/temp.*/.ninja_log)
compiled() { cat "${logs[@]}" | wc -l; }
before=$(compiled)
start=$SECONDS
bash tools/release_wheel.sh "$work/dist" >/dev/null
[ "$(compiled)" = "$before" ] || fail "building the wheel compiled objects again"
wheel=$(echo "$work"/dist/vexel_mla-*.whl)
case "$(basename "$wheel")" in
  *-cp311-abi3-manylinux_2_[0-9]*_x86_64.whl) ;;
  *) fail "$(basename "$wheel") is not an abi3 wheel with a manylinux tag" ;;
esac
python - "$wheel" <<'EOF'
import sys, torch, zipfile
from pathlib import Path
wheel = zipfile.ZipFile(sys.argv[1])
files = set(wheel.namelist())
local = sorted(f"vexel_mla/{p.name}" for p in Path("torch-ext/vexel_mla").glob("_vexel_mla_*.so"))
packed = sorted(f for f in files if f.startswith("vexel_mla/_vexel_mla_"))
assert packed == local, f"the wheel holds builds {packed}, the tree {local}"
assert "vexel_mla/py.typed" in files
metadata = wheel.read(next(f for f in files if f.endswith(".dist-info/METADATA"))).decode()
requires = [line for line in metadata.splitlines() if line.startswith("Requires-Dist:")]
assert requires == [f"Requires-Dist: torch=={torch.__version__.split('+')[0]}"], requires
EOF
echo "wheel: $(basename "$wheel"), $((SECONDS - start)) s, no object compiled again"

# A fresh environment of the wheel and what it requires, nothing else: without system site
# packages, with the files of torch and of the packages it requires linked from the project
# environment (a copy of the pinned torch without its 2.5 GB), and the wheel installed from
# nothing but itself. Its Python runs isolated (-I), so that neither PYTHONPATH nor a user's
# site packages reach it.
start=$SECONDS
python3 -m venv --without-pip "$work/env"
env_site=$("$work/env/bin/python" -I -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
python - "$env_site" <<'EOF'
import importlib.metadata as metadata
import sys
from pathlib import Path

from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

site = Path(sys.argv[1])
# torch, the wheel's one requirement (checked above), with the extras its requirements ask for.
todo, seen = [("torch", "")], set()
while todo:
    name, extra = todo.pop()
    if (name, extra) not in seen:
        seen.add((name, extra))
        for requirement in map(Requirement, metadata.requires(name) or []):
            if requirement.marker is None or requirement.marker.evaluate({"extra": extra}):
                todo += [(canonicalize_name(requirement.name), e) for e in ["", *requirement.extras]]
for name in {name for name, _ in seen}:
    dist = metadata.distribution(name)
    # The package's own files: not its scripts outside the site folder.
    for file in (f for f in dist.files if f.parts[0] != ".."):
        (site / file).parent.mkdir(parents=True, exist_ok=True)
        (site / file).symlink_to(dist.locate_file(file))
EOF
env -u PYTHONPATH python -m pip --python "$work/env/bin/python" install --quiet \
  --disable-pip-version-check --no-index --no-compile "$wheel"
echo "fresh environment with the wheel: $((SECONDS - start)) s"

# The decode runs are processes of their own that spend most of their time importing PyTorch on
# one core: they run side by side, each one's output shown in turn once it has ended.
runs=()
in_background() {
  local log=$work/run-${#runs[@]}.log
  (cd "$work" && "$@") >"$log" 2>&1 &
  runs+=("$!:$log")
}
# PyTorch warns on importing its compiler (as the package does) that it finds no NumPy, which
# neither it nor the wheel requires.
in_background "$work/env/bin/python" -I -W "ignore:Failed to initialize NumPy:UserWarning" \
  "$root/tools/packaging_decode.py" installed
python tools/hub_layout.py
export HF_HUB_OFFLINE=1  # a local variant: the loader has nothing to fetch
for order in hub hub-then-tree tree-then-hub; do
  in_background python "$root/tools/packaging_decode.py" "$order" "$root"
done
for run in "${runs[@]}"; do
  status=0
  wait "${run%%:*}" || status=$?
  cat "${run#*:}"
  [ "$status" = 0 ] || fail "the decode run above failed (exit status $status)"
done
