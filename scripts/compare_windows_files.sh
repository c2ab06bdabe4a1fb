#!/usr/bin/env bash
# Runs the Linux program and the Windows one (test.exe under wine), each from
# its own scratch folder, and checks that both write the same four files.
# Their host fills take as many workers as the thread plan gives for the
# hardware threads each build counts: Linux counts every online CPU, wine only
# those in the process's CPU mask (taskset, a cpuset). When the counts differ,
# each program's files are compared instead with the other build's at its
# count (tests/kylcu_program_at_count of each build).
#   scripts/compare_windows_files.sh [linux build] [windows build]
set -euo pipefail
linux_build=$(realpath "${1:-build}")
windows_build=$(realpath "${2:-build-mingw}")
wine=$(command -v wine64 || command -v wine)
linux_at="$linux_build/tests/kylcu_program_at_count"
windows_at="$windows_build/tests/kylcu_program_at_count.exe"
for f in "$linux_build/kylculib3_tests" "$windows_build/test.exe" "$linux_at" "$windows_at"; do
  if [ ! -x "$f" ]; then
    echo "compare_windows_files: $f is missing: build the program and tests of both builds first"
    exit 1
  fi
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
names="randf_array.bin randf_array2.bin randint_array.bin randint_array2.bin"

windows() { WINEDEBUG=-all "$wine" "$@"; }

# run SIDE COMMAND...: the command from SIDE/build, its output in SIDE.out.
run() {
  local side=$1
  shift
  mkdir -p "$scratch/$side/test_scripts" "$scratch/$side/build"
  (cd "$scratch/$side/build" && "$@") > "$scratch/$side.out"
  sed -e 's/\r$//' -i "$scratch/$side.out"
}

status=0
# same A B: the four files of two runs, byte for byte; then drops them.
same() {
  local f
  for f in $names; do
    if cmp -s "$scratch/$1/test_scripts/$f" "$scratch/$2/test_scripts/$f"; then
      echo "same: $f ($(stat -c %s "$scratch/$2/test_scripts/$f") bytes)"
    else
      echo "DIFFERENT: $f"
      status=1
    fi
  done
  rm -rf "${scratch:?}/$1" "${scratch:?}/$2"
}

linux_count=$("$linux_at")
windows_count=$(windows "$windows_at" | tr -d '\r')
run linux "$linux_build/kylculib3_tests"
run windows windows "$windows_build/test.exe"
cat "$scratch/windows.out"
if [ "$linux_count" = "$windows_count" ]; then
  same linux windows
else
  echo "hardware threads: $linux_count on Linux, $windows_count under wine; each compared at its own count"
  run linux_at_windows_count "$linux_at" "$windows_count"
  echo "test.exe ($windows_count) against the Linux build at $windows_count:"
  same windows linux_at_windows_count
  run windows_at_linux_count windows "$windows_at" "$linux_count"
  echo "the Linux program ($linux_count) against the Windows build at $linux_count:"
  same linux windows_at_linux_count
fi
exit $status
