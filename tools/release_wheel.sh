#!/usr/bin/env bash
# The release wheel in the folder given (`bash tools/dev wheel` puts it in dist/), run after
# the builds with the project environment's python first on PATH. pip packs the objects the
# builds made (nothing compiles again) into an abi3 wheel of every build; auditwheel then
# gives it the manylinux tag its extensions' symbol versions allow (a package index refuses
# the plain linux one). PyTorch's and CUDA's libraries stay out of the wheel: it depends on
# the one torch that brings them.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$1
raw=$(mktemp -d)
trap 'rm -rf "$raw"' EXIT
python -m pip wheel --quiet --disable-pip-version-check --no-build-isolation --no-deps -w "$raw" .
mkdir -p "$out"
# Its report goes to the screen only when it fails.
if ! report=$(python -m auditwheel repair --exclude 'libc10*.so' --exclude 'libtorch*.so' \
  --exclude 'libcudart.so.*' -w "$out" "$raw"/vexel_mla-*.whl 2>&1); then
  echo "$report" >&2
  exit 1
fi
echo "$report" | sed -n 's|^Fixed-up wheel written to |release wheel: |p'
