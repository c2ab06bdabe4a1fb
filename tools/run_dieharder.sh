#!/usr/bin/env bash
# Runs Debian's dieharder on the library's generators, both as raw streams and
# as the buffers the fills lay out in memory, and writes a table (generator,
# test, p-value, verdict) to docs/dieharder.md. Each generator runs as its own
# job, niced; the whole run takes tens of minutes. Not part of CI.
#   tools/run_dieharder.sh [build folder with kylcu_rngstream]  (default build)
#   GENERATORS="xs64ss device-jump" tools/run_dieharder.sh      (a subset)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
stream="$build/tools/kylcu_rngstream"
if ! command -v dieharder >/dev/null; then
  echo "dieharder not found: bash scripts/setup.sh dieharder" >&2
  exit 1
fi
if [ ! -x "$stream" ]; then
  echo "$stream not found: build the cpu preset first (make test)" >&2
  exit 1
fi
# A spread of the classic and the NIST-derived tests; -a would take hours.
tests=(0 1 2 3 4 5 6 7 8 9 10 11 12 13 15 16 17 100 101 102 201 202 203 204 205)
generators=(${GENERATORS:-xs64ss xs128pp dpr32 host-increment host-increment-small host-jump device-increment device-jump})
out=docs/dieharder.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_generator() {
  local g=$1 t extra
  for t in "${tests[@]}"; do
    # dieharder 3.31's rgb_minimum_distance with its default ntuple 0 fails
    # every generator, its own mt19937 included: run it in 2 dimensions.
    extra=()
    [ "$t" = 201 ] && extra=(-n 2)
    "$stream" "$g" 1 2>/dev/null | dieharder -g 200 -d "$t" "${extra[@]}" 2>/dev/null |
      awk -F'|' -v g="$g" '/\|/ && $6 ~ /PASSED|WEAK|FAILED/ {
        gsub(/^ +| +$/, "", $1); gsub(/^ +| +$/, "", $2); gsub(/^ +| +$/, "", $5); gsub(/^ +| +$/, "", $6);
        printf "| %s | %s | %s | %s | %s |\n", g, $1, $2, $5, $6 }' >> "$work/$g" || true
  done
  echo "$g done" >&2
}

pids=()
for g in "${generators[@]}"; do
  : > "$work/$g"
  nice -n 10 bash -c "$(declare -p tests stream work); $(declare -f run_generator); run_generator $g" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done

tmp="$work/report"
{
  echo "# dieharder on the library's generators"
  echo
  echo "Made by \`tools/run_dieharder.sh\` on $(date -u +%Y-%m-%d) with $(dieharder -h 2>/dev/null | grep -o 'dieharder version [0-9.]*' | head -1)."
  echo "Each stream starts from seed 1 (\`kylcu_rngstream NAME 1\`); see \`tools/kylcu_rngstream.cpp\` for how each generator's"
  echo "output becomes 32-bit words. dieharder's rule is two-sided: a p-value below 0.000001 or above 0.999999 is FAILED, one below 0.005 or above 0.995 WEAK."
  echo "rgb_minimum_distance runs with \`-n 2\`: with its default ntuple of 0 this dieharder version fails every"
  echo "generator, its own mt19937 (\`-g 13\`) included."
  echo
  echo "The raw streams are xs64ss, xs128pp and dpr32. The other rows are xs64ss as the buffer fills lay it out in memory,"
  echo "fill after fill: host-increment (hbuff_ fills of 2^24 elements on 8 workers, increment split), host-increment-small"
  echo "(the same with 8,192 elements), host-jump (2^24 on 8 workers, jump split: this is the raw xs64ss stream itself),"
  echo "device-increment and device-jump (dbuff_ fills of 2^24 elements, 16,512 kernel threads, interleaved; under jump each"
  echo "thread draws its own run of 1,017 consecutive draws of the caller's sequence, and each fill the next 16,512 runs)."
  echo
  echo "| generator | test | ntup | p-value | verdict |"
  echo "|---|---|---|---|---|"
  for g in "${generators[@]}"; do cat "$work/$g"; done
  echo
  echo "## Summary"
  echo
  echo "| generator | PASSED | WEAK | FAILED |"
  echo "|---|---|---|---|"
  for g in "${generators[@]}"; do
    p=$(grep -c "| PASSED |" "$work/$g" || true)
    w=$(grep -c "| WEAK |" "$work/$g" || true)
    f=$(grep -c "| FAILED |" "$work/$g" || true)
    echo "| $g | $p | $w | $f |"
  done
} > "$tmp"
mkdir -p docs
cp "$tmp" "$out"
echo "wrote $out"
