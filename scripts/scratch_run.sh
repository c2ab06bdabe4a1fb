#!/usr/bin/env bash
# Runs the program (optionally under a checker such as valgrind) from a
# scratch working directory whose parent has test_scripts/, checks that it
# exits 0 and writes its four files, and removes the scratch tree.
#   scripts/scratch_run.sh [checker args...] path/to/kylculib3_tests
set -euo pipefail
args=("$@")
last=$((${#args[@]} - 1))
args[$last]=$(realpath "${args[$last]}")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/test_scripts" "$scratch/run"
(cd "$scratch/run" && "${args[@]}")
for f in randf_array.bin randf_array2.bin randint_array.bin randint_array2.bin; do
  size=$(stat -c %s "$scratch/test_scripts/$f" 2>/dev/null || echo missing)
  if [ "$size" != 67108876 ]; then
    echo "scratch_run: $f is $size, expected 67108876 bytes"
    exit 1
  fi
done
echo "scratch_run: exit 0, four files of 67108876 bytes"
