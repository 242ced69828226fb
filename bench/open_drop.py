#!/usr/bin/python3
"""What opening and dropping an index costs while many others stay open.

A process that keeps many indexes open (one per tenant, per shard) opens and
drops others now and then; each open starts the index's idle worker threads
and each drop stops them. Neither should cost more because other indexes are
open: their threads sleep, and nothing of one index should wake them.

For each count K of indexes kept open (0 and 300 by default), a fresh
interpreter opens the corpus's index K times and keeps them, then opens and
drops one more index C times, and reports the process's CPU time (every
thread's, from getrusage) and context switches per open+drop, and the ratio
of each K's CPU time to that with none kept open. With --also-build, a second
build of the module runs the same cells, interleaved with the first's, so
that two builds compare in one run.

Run it through bench/open_drop.sh, which builds the module and the corpus
generator in Release and writes the corpus if needed (the 64k corpus of
bench/cold_paths.sh, shared with it):

  bash bench/open_drop.sh [--kept 0,300] [--cycles 30] [--rounds 3] [--also-build DIR]
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import cold_paths as cp  # noqa: E402


def child(module_dir, index, kept, cycles):
    """Runs in a fresh interpreter: prints CPU seconds and context switches
    per open+drop, with `kept` indexes open."""
    sys.path.insert(0, module_dir)
    import zelvar_python
    held = [zelvar_python.ZelvarIndex.open(index) for _ in range(kept)]
    # One cycle first: the runtime and this thread's blocking thread exist.
    zelvar_python.ZelvarIndex.open(index)
    before = resource.getrusage(resource.RUSAGE_SELF)
    for _ in range(cycles):
        zelvar_python.ZelvarIndex.open(index)  # dropped at once
    after = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    switches = (after.ru_nvcsw + after.ru_nivcsw) - (before.ru_nvcsw + before.ru_nivcsw)
    print(json.dumps({"cpu": cpu / cycles, "switches": switches / cycles, "held": len(held)}))


def run_cell(module_dir, index, kept, cycles):
    proc = subprocess.run([sys.executable, __file__, "--child", str(module_dir), str(index), str(kept),
                           str(cycles)], capture_output=True, text=True, timeout=600)
    if proc.returncode != 0:
        sys.exit(f"cell kept={kept} failed: {proc.stderr}")
    return json.loads(proc.stdout)


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, required=True, help="build folder with zelvar_python")
    parser.add_argument("--also-build", type=Path, help="a second build folder, measured as ours-b")
    parser.add_argument("--data", type=Path, required=True, help="folder of the cached corpora")
    parser.add_argument("--kept", default="0,300", help="counts of indexes kept open (default 0,300)")
    parser.add_argument("--cycles", type=int, default=30, help="open+drop cycles per cell (default 30)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of all cells; medians are reported")
    args = parser.parse_args()
    args.docs, args.segments, args.seed = cp.parse_count("64k"), 1, 1
    folder, _ = cp.ensure_corpus(args)
    index = folder / "index"
    builds = [("ours", args.build.resolve())]
    if args.also_build:
        builds.append(("ours-b", args.also_build.resolve()))
    kept_counts = [int(k) for k in args.kept.split(",")]
    cells = {}
    for round_ in range(args.rounds):
        for kept in kept_counts:
            for name, build in builds:
                cp.note(f"round {round_ + 1}: {name}, {kept} kept open ...")
                cells.setdefault((name, kept), []).append(run_cell(build, index, kept, args.cycles))
    print(f"open+drop of one index, {args.cycles} cycles per cell, medians of {args.rounds} rounds, "
          f"{os.cpu_count()} CPUs")
    print(f"{'build':8} {'kept':>5} {'CPU ms/cycle':>13} {'switches/cycle':>15} {'CPU vs 0 kept':>14}")
    for name, _ in builds:
        base = statistics.median(c["cpu"] for c in cells[(name, kept_counts[0])])
        for kept in kept_counts:
            cpu = statistics.median(c["cpu"] for c in cells[(name, kept)])
            switches = statistics.median(c["switches"] for c in cells[(name, kept)])
            print(f"{name:8} {kept:>5} {cpu * 1e3:>13.3f} {switches:>15.0f} {cpu / base:>13.2f}x")


if __name__ == "__main__":
    main()
