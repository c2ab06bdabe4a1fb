#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, AddressSanitizer with leak checks)
# and fuzzes the ndarray reader for a bounded time, starting from the
# writer-made seeds in tests/fuzz/corpus. Fails on any crash or leak; a
# crashing input is left in build-fuzz/crashes/.
#   scripts/fuzz.sh [seconds]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/setup.sh clang libclang-rt-14-dev
cmake --preset fuzz
cmake --build --preset fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p build-fuzz/crashes "$work/corpus"
cp tests/fuzz/corpus/* "$work/corpus/"
# The reader's own error lines go to stdout; libFuzzer reports on stderr.
./build-fuzz/tests/fuzz/fuzz_fread_ndarray -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 \
  -print_final_stats=1 -artifact_prefix=build-fuzz/crashes/ "$work/corpus" >/dev/null
echo "fuzz: no crash or leak in ${seconds} s"
