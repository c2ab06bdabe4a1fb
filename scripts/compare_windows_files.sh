#!/usr/bin/env bash
# Runs the Linux program and the Windows one (test.exe under wine), each from
# its own scratch folder, and checks that both write the same four files.
# They must, when the thread plan gives both the same number of workers.
#   scripts/compare_windows_files.sh [linux build] [windows build]
set -euo pipefail
linux=$(realpath "${1:-build}/kylculib3_tests")
windows=$(realpath "${2:-build-mingw}/test.exe")
wine=$(command -v wine64 || command -v wine)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for side in linux windows; do
  mkdir -p "$scratch/$side/test_scripts" "$scratch/$side/build"
done
(cd "$scratch/linux/build" && "$linux") > "$scratch/linux.out"
(cd "$scratch/windows/build" && WINEDEBUG=-all "$wine" "$windows") > "$scratch/windows.out"
sed -e 's/\r$//' -i "$scratch/windows.out"
cat "$scratch/windows.out"
status=0
for f in randf_array.bin randf_array2.bin randint_array.bin randint_array2.bin; do
  if cmp -s "$scratch/linux/test_scripts/$f" "$scratch/windows/test_scripts/$f"; then
    echo "same: $f ($(stat -c %s "$scratch/windows/test_scripts/$f") bytes)"
  else
    echo "DIFFERENT: $f"
    status=1
  fi
done
exit $status
