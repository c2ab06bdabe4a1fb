#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages the build and tests need that
# this machine lacks. Safe to run again: it installs nothing when all is there.
set -euo pipefail

# The analysis scripts' tests use Debian's Python packages (the build picks an
# interpreter that can import them and says which). kylcu-c++ links the two
# sides of a file with binutils; the public CUDA programs' run.sh times
# them with bc. valgrind before the first build: its header tells the
# runtime's fibers to register their stacks with it.
packages=(cmake ninja-build g++ binutils make libgtest-dev libgmock-dev libbenchmark-dev
          python3 python3-numpy python3-matplotlib python3-pytest bc valgrind)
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
  # Another install (unattended upgrades, a second checkout's setup) may hold
  # the package manager's locks: wait for them rather than fail at once.
  # DPkg::Lock::Timeout covers dpkg's lock; apt-get update (apt 2.6) gives up
  # on the lists' lock at once, so a refused lock is also retried here.
  lock_timeout=${KYLCU_APT_LOCK_TIMEOUT:-600}
  apt_err=$(mktemp)
  trap 'rm -f "$apt_err"' EXIT
  apt_get() {
    local deadline=$((SECONDS + lock_timeout)) status
    while :; do
      status=0
      # Its errors go to the terminal as they come and to a file for grep.
      { $sudo apt-get -o DPkg::Lock::Timeout="$lock_timeout" "$@" 2>&1 1>&3 | tee "$apt_err" >&2; } 3>&1 || status=$?
      [ "$status" -eq 0 ] && return 0
      if ! grep -qE '/lock(-frontend)?\b' "$apt_err" || [ "$SECONDS" -ge "$deadline" ]; then return "$status"; fi
      echo "setup: another install holds the package manager's lock; waiting for it (up to ${lock_timeout} s)"
      sleep 5
    done
  }
  apt_get update -q
  apt_get install -y -q --no-install-recommends "${missing[@]}"
fi

