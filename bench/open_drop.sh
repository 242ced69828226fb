#!/usr/bin/env bash
# Builds the Python module and the corpus generator in Release (build/bench,
# see bench/build.sh), then runs bench/open_drop.py with the arguments given:
#
#   bash bench/open_drop.sh [--kept 0,300] [--cycles 30] [--rounds 3] [--also-build DIR]
#
# open_drop.py's own header says what is measured.
set -euo pipefail
source "$(dirname "$0")/build.sh"
exec /usr/bin/python3 "$root/bench/open_drop.py" --build "$build/bench" --data "$build/bench-data" "$@"
