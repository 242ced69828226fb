#!/usr/bin/env bash
# Builds the Python module and the corpus generator in Release (build/bench,
# see bench/build.sh), then runs bench/free_pinned.py with the arguments given,
# under /usr/bin/python3:
#
#   bash bench/free_pinned.sh [--docs 64k|1M|N] [--segments S] [--quick] [--queries N] [--rounds N] [--passes N]
#        [--cpu N] [--also-build OTHER_BUILD] [--data FOLDER] [--json FILE] [CORPUS_FOLDER ...]
#
# Without folders, it measures the cached corpus of --docs and --segments
# (shared with bench/cold_paths.sh, under build/bench-data). free_pinned.py's
# own header says what is measured.
set -euo pipefail
source "$(dirname "$0")/build.sh"
exec /usr/bin/python3 "$root/bench/free_pinned.py" --build "$build/bench" --data "$build/bench-data" "$@"
