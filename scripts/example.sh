#!/usr/bin/env bash
# Installs a build of the library into a temporary prefix, builds the example
# consumer in examples/basic against it with find_package, and runs it.
#   scripts/example.sh [cpu|cuda]   (default cpu; the cuda run, without a GPU,
#                                    reports that and exits 0)
set -euo pipefail
cd "$(dirname "$0")/.."
backend=${1:-cpu}
build=build
[ "$backend" = cuda ] && build=build-cuda
cmake --preset "$backend"
cmake --build --preset "$backend"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix"
cmake -S examples/basic -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$work/prefix"
cmake --build "$work/build"
(cd "$work" && ./build/kylcu_example "$work/points.bin")
if [ "$backend" = cpu ]; then
  size=$(stat -c %s "$work/points.bin")
  [ "$size" = 4008 ] || { echo "example: points.bin is $size bytes, expected 4008"; exit 1; }
fi
echo "example ($backend): built against the installed package and ran"
