#!/usr/bin/env bash
# Runs Debian's dieharder on the raw output streams of the library's
# generators and writes a table (generator, test, p-value, verdict) to
# docs/dieharder.md. Takes minutes; not part of CI.
#   tools/run_dieharder.sh [build folder with kylcu_rngstream]  (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
stream="$build/tools/kylcu_rngstream"
if ! command -v dieharder >/dev/null; then
  echo "dieharder not found: apt-get install dieharder" >&2
  exit 1
fi
if [ ! -x "$stream" ]; then
  echo "$stream not found: build the cpu preset first (make test)" >&2
  exit 1
fi
# A spread of the classic and the NIST-derived tests; -a would take hours.
tests=(0 1 2 3 4 8 9 10 11 12 13 15 16 17 100 101 102 201 202 203 204 205)
generators=(${GENERATORS:-xs64ss xs128pp dpr32})
out=docs/dieharder.md
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
{
  echo "# dieharder on the library's generators"
  echo
  echo "Made by \`tools/run_dieharder.sh\` on $(date -u +%Y-%m-%d) with $(dieharder -h 2>/dev/null | grep -o 'dieharder version [0-9.]*' | head -1)."
  echo "Each stream starts from seed 1 (\`kylcu_rngstream NAME 1\`); see \`tools/kylcu_rngstream.cpp\` for how each generator's"
  echo "output becomes 32-bit words. dieharder calls a p-value below 0.000001 FAILED and below 0.005 WEAK."
  echo
  echo "| generator | test | ntup | p-value | verdict |"
  echo "|---|---|---|---|---|"
} > "$tmp"
for g in "${generators[@]}"; do
  for t in "${tests[@]}"; do
    # dieharder 3.31's rgb_minimum_distance with its default ntuple 0 fails
    # every generator, its own mt19937 included: run it in 2 dimensions.
    extra=()
    [ "$t" = 201 ] && extra=(-n 2)
    "$stream" "$g" 1 2>/dev/null | dieharder -g 200 -d "$t" "${extra[@]}" 2>/dev/null |
      awk -F'|' -v g="$g" '/\|/ && $6 ~ /PASSED|WEAK|FAILED/ {
        gsub(/^ +| +$/, "", $1); gsub(/^ +| +$/, "", $2); gsub(/^ +| +$/, "", $5); gsub(/^ +| +$/, "", $6);
        printf "| %s | %s | %s | %s | %s |\n", g, $1, $2, $5, $6 }' >> "$tmp" || true
    echo "$g test $t done" >&2
  done
done
{
  echo
  echo "## Summary"
  echo
  echo "| generator | PASSED | WEAK | FAILED |"
  echo "|---|---|---|---|"
  for g in "${generators[@]}"; do
    p=$(grep -c "^| $g .*| PASSED |" "$tmp" || true)
    w=$(grep -c "^| $g .*| WEAK |" "$tmp" || true)
    f=$(grep -c "^| $g .*| FAILED |" "$tmp" || true)
    echo "| $g | $p | $w | $f |"
  done
} >> "$tmp"
mkdir -p docs
mv "$tmp" "$out"
trap - EXIT
echo "wrote $out"
