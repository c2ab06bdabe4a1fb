#!/usr/bin/env bash
# Builds and runs the public CUDA programs of ../shared/cuda-programs with
# the given kylcu-c++, through their own run.sh, and fails when fewer than
# MIN pass, or when a program's output matches the extended regular
# expression SILENT (a checker's report). Exits 77 (skipped) when the folder
# is not there.
#   scripts/cuda_programs.sh PATH/TO/kylcu-c++ MIN [WORKDIR [SILENT]]
set -u
driver=${1:?usage: cuda_programs.sh PATH/TO/kylcu-c++ MIN [WORKDIR]}
min=${2:?usage: cuda_programs.sh PATH/TO/kylcu-c++ MIN [WORKDIR]}
here=$(cd "$(dirname "$0")/.." && pwd)
corpus=${KYLCU_CUDA_PROGRAMS:-$here/../shared/cuda-programs}
if [ ! -x "$corpus/run.sh" ] && [ ! -f "$corpus/run.sh" ]; then
  echo "skipped: no CUDA programs at $corpus"
  exit 77
fi
work=${3:-${TMPDIR:-/tmp}/kylcu-cuda-programs.$$}
mkdir -p "$work"
out=$(TMPDIR="$work" bash "$corpus/run.sh" "$driver")
rc=$?
printf '%s\n' "$out"
loud=""
if [ -n "${4:-}" ]; then
  loud=$(grep -lE "$4" "$work"/cuda-programs-run/Samples/*/*/run.log 2>/dev/null)
  for log in $loud; do
    echo "$(basename "$(dirname "$log")"):"
    grep -E "$4" "$log" | head -5
  done
fi
rm -rf "$work/cuda-programs-run"
[ -n "${3:-}" ] || rm -rf "$work"
last=$(printf '%s\n' "$out" | tail -1)
passed=$(sed -n 's/^\([0-9][0-9]*\) of [0-9][0-9]* pass$/\1/p' <<<"$last")
if [ $rc -ne 0 ] || [ -z "$passed" ]; then
  echo "the programs' run.sh did not finish (exit $rc)"
  exit 1
fi
if [ "$passed" -lt "$min" ]; then
  echo "$passed of the CUDA programs pass; at least $min must"
  exit 1
fi
if [ -n "$loud" ]; then
  echo "$(wc -w <<<"$loud") of the CUDA programs print what matches $4"
  exit 1
fi
