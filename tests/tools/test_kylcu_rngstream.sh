#!/usr/bin/env bash
# Command-line contract of tools/kylcu_rngstream: bad seeds are refused by
# name, good ones give the same words as ever, write errors are reported.
#   tests/tools/test_kylcu_rngstream.sh PATH/TO/kylcu_rngstream
set -uo pipefail
tool=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

errf=$(mktemp)
trap 'rm -f "$errf"' EXIT

# status | what stderr says | generator | seed (spaces and all). Standard
# output must stay empty; head stops a tool that streams anyway.
refused=(
  "2|seed 'abc' is not a number: xs64ss takes a decimal number from 0 to 4294967295|xs64ss|abc"
  "2|seed '12x' is not a number|xs64ss|12x"
  "2|seed '-1' is not a number|xs128pp|-1"
  "2|seed '+7' is not a number|host-jump|+7"
  "2|seed ' 7' is not a number|xs64ss| 7"
  "2|seed '7 ' is not a number|xs64ss|7 "
  "2|seed '0x10' is not a number|dpr32|0x10"
  "2|seed '' is not a number|xs64ss|"
  "2|seed '4294967296' is too large: xs64ss takes a decimal number from 0 to 4294967295|xs64ss|4294967296"
  "2|seed '4294967296' is too large|device-jump|4294967296"
  "2|seed '536870912' is too large: dpr32 takes a decimal number from 0 to 536870911|dpr32|536870912"
  "2|seed '18446744073709551616' is too large|xs128pp|18446744073709551616"
  "2|seed '99999999999999999999999999' is too large|xs128pp|99999999999999999999999999"
  "2|unknown generator 'mt19937'|mt19937|1"
)
for row in "${refused[@]}"; do
  IFS='|' read -r want message g seed <<<"$row"
  bytes=$("$tool" "$g" "$seed" 2>"$errf" | head -c 1 | wc -c; exit "${PIPESTATUS[0]}")
  got=$?
  err=$(head -c 300 "$errf")
  [ "$got" = "$want" ] || fail "[$g '$seed']: status $got, expected $want"
  [ "$bytes" = 0 ] || fail "[$g '$seed']: wrote to standard output"
  [[ "$err" == *"$message"* ]] || fail "[$g '$seed']: stderr '$err' lacks '$message'"
done

# generator seed | the first 32 bytes of its stream, as the tool has always written them
streams=(
  "xs64ss|0|c698bafecfe4dc37d85f22803304b87eac67c5836ff73597bdef9c5f90fdfc07"
  "xs64ss|1|2d9238c568d8ffad687f5e70d64c27bb97cf3ed6e10d387b51c9852d3d30de76"
  "xs64ss||2d9238c568d8ffad687f5e70d64c27bb97cf3ed6e10d387b51c9852d3d30de76"
  "xs64ss|4294967295|e99d5d2168c41fb12cde3798a479a4ec1101123aff6c9ae43ea1cd5d16266628"
  "xs64ss|007|$("$tool" xs64ss 7 | head -c 32 | od -An -tx1 -v | tr -d ' \n')"
  "xs128pp|1|c541c16090307fb7a73c410f4866e99f69f054793f158a0034f43bdc83feba62"
  "xs128pp|18446744073709551615|b204698eb4f0cf2145a24dd94703c1e6"
  "dpr32|0|0800000090110300987c4f2d2009e91928ff182bb02676d1b8c76c5240aa466b"
  "dpr32|536870911|80eefcff88a6b6d210f0b5401813b908a0d7bb84a8857f5030e59239383eda40"
  "host-increment-small|1|68d8ffad687f5e70d64c27bb97cf3ed6e10d387b51c9852d3d30de76c8187c10"
  "host-jump|4294967295|e99d5d2168c41fb12cde3798a479a4ec1101123aff6c9ae43ea1cd5d16266628"
  "device-jump|1|2d9238c5fc30623206a5995fea33a13d180ec7b44e500bdcc20843b4f2543721"
)
for row in "${streams[@]}"; do
  IFS='|' read -r g seed want <<<"$row"
  argv=("$g")
  [ -n "$seed" ] && argv+=("$seed")
  got=$("$tool" "${argv[@]}" 2>&1 | head -c $((${#want} / 2)) | od -An -tx1 -v | tr -d ' \n')
  [ "$got" = "$want" ] || fail "[${argv[*]}]: $got, expected $want"
done

# A full disk is an error; a reader that closes the pipe (with SIGPIPE
# ignored, so that the tool sees EPIPE) is the normal end.
for g in xs64ss host-increment-small device-jump; do
  err=$("$tool" "$g" 2>&1 >/dev/full)
  got=$?
  [ "$got" = 1 ] || fail "[$g >/dev/full]: status $got, expected 1"
  [[ "$err" == "kylcu_rngstream: cannot write standard output: No space left on device" ]] ||
    fail "[$g >/dev/full]: stderr '$err'"
  got=$( (trap '' PIPE; "$tool" "$g" 2>/dev/null | head -c 4 >/dev/null; echo "${PIPESTATUS[0]}") )
  [ "$got" = 0 ] || fail "[$g | head]: status $got, expected 0"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "all cases pass"
