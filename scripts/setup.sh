#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages the build and tests need that
# this machine lacks. Safe to run again: it installs nothing when all is there.
set -euo pipefail

# The analysis scripts' tests use Debian's Python packages (the build picks an
# interpreter that can import them and says which). kylcu-c++ links the two
# sides of a file with binutils; the public CUDA programs' run.sh times
# them with bc.
packages=(cmake ninja-build g++ binutils make libgtest-dev libgmock-dev libbenchmark-dev
          python3 python3-numpy python3-matplotlib python3-pytest bc)
if [ "$#" -gt 0 ]; then packages+=("$@"); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

