#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages the build and tests need that
# this machine lacks. Safe to run again: it installs nothing when all is there.
set -euo pipefail

packages=(cmake ninja-build g++ make libgtest-dev libgmock-dev libbenchmark-dev)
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

# The analysis scripts and their tests need numpy, matplotlib and pytest in
# the python3 on PATH; Debian's python3-numpy, python3-matplotlib and
# python3-pytest serve when that is the system's python3.
here=$(cd "$(dirname "$0")/.." && pwd)
if command -v python3 >/dev/null && ! python3 -c "import numpy, matplotlib, pytest" 2>/dev/null; then
  if python3 -m pip --version >/dev/null 2>&1; then
    echo "setup: pip installing numpy, matplotlib, pytest for $(command -v python3)"
    python3 -m pip install -q -r "$here/test_scripts/requirements.txt" 2>&1 | grep -v "Running pip as the 'root' user" || true
  fi
fi
