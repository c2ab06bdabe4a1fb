#!/usr/bin/env bash
# Runs the known-answer kernel programs of a cuda build. Exit 2 from a
# program means the device could not run it (no GPU here): reported, not
# failed. Any check that fails on a GPU fails this script.
#   scripts/device_checks.sh [build folder]   (default build-cuda)
set -uo pipefail
dir=${1:-build-cuda}/device_checks
status=0
ran=0
for prog in "$dir"/*; do
  [ -x "$prog" ] || continue
  ran=$((ran + 1))
  "$prog"
  rc=$?
  case $rc in
    0) echo "device check $(basename "$prog"): passed" ;;
    2) echo "device check $(basename "$prog"): no usable device, not run" ;;
    *) echo "device check $(basename "$prog"): FAILED ($rc)"; status=1 ;;
  esac
done
echo "device checks: $ran programs"
exit $status
