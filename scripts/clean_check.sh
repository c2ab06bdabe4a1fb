#!/usr/bin/env bash
# Runs `make clean` and checks that it removed everything the project makes:
# afterwards git sees no ignored file and no Python test run of this checkout
# left its folder.
#   scripts/clean_check.sh   (removes every build folder)
set -euo pipefail
cd "$(dirname "$0")/.."
make clean
left=$(git status --porcelain --ignored | sed -n 's/^!! //p')
if [ -n "$left" ]; then
  echo "clean_check: make clean left:"
  printf '  %s\n' $left
  exit 1
fi
# This checkout's Python test folders are named by a hash of its path
# (tests/python/conftest.py); other checkouts' may be in use.
tmp=${TMPDIR:-/tmp}
own="$tmp/kylcu_pytest_$(printf '%s' "$(pwd -P)" | sha1sum | cut -c1-12)_*"
if compgen -G "$own" >/dev/null; then
  echo "clean_check: a Python test run left $(compgen -G "$own" | head -1)"
  exit 1
fi
echo "clean_check: make clean left nothing the project made"
