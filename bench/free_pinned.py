#!/usr/bin/python3
"""CPU and wall time per search with the process free and pinned to one CPU.

A search over several segments may spread its work over the index's worker
threads; pinned to one CPU, the same process runs everything there. The
ratio of the two tells what the spreading costs in CPU and gains in wall
time, for one index folder after another.

For every index, the query set is that of bench/cold_paths.py: its query
classes (term rare, term medium, term frequent, and, or, or frequent,
and-not) with terms from its pools, --queries inputs a class, run in turn
(one query of each class, then the next of each). A round runs the set once
in a fresh interpreter per mode: free (the affinity this script has) and
pinned (os.sched_setaffinity to the one CPU --cpu, before the module is
imported, so the index sees one CPU from its open on). Each interpreter
opens the index, runs the set once to warm the caches and checks that its
answers are those of every other interpreter of the index, then times the
set --passes times: the CPU time of all of the process's threads
(getrusage(RUSAGE_SELF)) and the wall time, each pass followed by each
class's inputs as a block; an interpreter's figures are the medians of its
passes. With --also-build, a second build of the module runs the
same rounds as "ours-b". The modes and builds take turns, each round
starting with the next, so that the machine's noise hits all alike.

Reported per index: medians over the rounds of the CPU and wall time per
search and of the threads the process had after the set, for each build and
mode, and the ratios free / pinned of the CPU and wall times (and ours-b /
ours, with a second build), each the median of the ratios of the same
round; the same per query class, from the class's blocks.

The index folders are given as arguments: a corpus folder that
zelvar_bench_corpus wrote (or its index/ folder), whose terms.tsv gives the
term pools. Without one, the cached corpus of --docs and --segments is used,
made if missing (see bench/cold_paths.py). Run it through
bench/free_pinned.sh, which builds the module and the corpus generator in
Release first:

  bash bench/free_pinned.sh                               # 64k documents in 1 segment
  bash bench/free_pinned.sh --segments 16                 # the same in 16 segments
  bash bench/free_pinned.sh --quick FOLDER ...            # corpora written beforehand
  bash bench/free_pinned.sh --also-build OTHER_BUILD      # a second build as "ours-b"
"""

import argparse
import functools
import gc
import hashlib
import json
import os
import platform
import random
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import cold_paths as cp  # noqa: E402

MODES = ("free", "pinned")
CHILD_TIMEOUT = 600  # seconds one interpreter may take


# ---- the child ------------------------------------------------------------------

def child(spec_path, build, mode):
    """Runs in a fresh interpreter: prints the set's and each class's CPU and
    wall seconds, the thread count and a digest of the answers."""
    spec = json.loads(Path(spec_path).read_text())
    if mode == "pinned":
        os.sched_setaffinity(0, {spec["cpu"]})
    module = spec["builds"][build]
    sys.path.insert(0, module)
    import zelvar_python
    where = Path(zelvar_python.__file__).resolve().parent
    if where != Path(module).resolve():
        raise RuntimeError(f"zelvar_python was imported from {where}, not {module}")
    engine = cp.Ours(zelvar_python, spec["index"])
    calls = [(name, functools.partial(cp.QUERY_CLASSES[name][1], engine, *terms))
             for name, terms in spec["queries"]]

    digest = hashlib.sha256()
    for _, call in calls:
        digest.update(repr(call()).encode())
    gc.collect()
    gc.disable()
    blocks = {name: [call for n, call in calls if n == name] for name in cp.QUERY_CLASSES}
    passes = []
    for _ in range(spec["passes"]):
        passes.append({"total": timed([call for _, call in calls]),
                       "classes": {name: timed(block) for name, block in blocks.items()}})
    threads = len(os.listdir("/proc/self/task"))
    # The middle pass of each figure: a burst of other programs' work that
    # hits one pass does not move it.
    total = middle([p["total"] for p in passes])
    classes = {name: middle([p["classes"][name] for p in passes]) for name in blocks}
    print(json.dumps({"total": total, "classes": classes, "threads": threads,
                      "cpus": len(os.sched_getaffinity(0)), "answers": digest.hexdigest()}))


def middle(pairs):
    """The medians of the (CPU, wall) pairs' CPU and wall times."""
    return [statistics.median(p[0] for p in pairs), statistics.median(p[1] for p in pairs)]


def timed(calls):
    """(CPU seconds of all threads, wall seconds) of making `calls` in turn."""
    usage, clock = resource.getrusage, time.perf_counter
    before, started = usage(resource.RUSAGE_SELF), clock()
    for call in calls:
        call()
    wall, after = clock() - started, usage(resource.RUSAGE_SELF)
    return (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime), wall


# ---- the parent -----------------------------------------------------------------

def corpus_of(folder):
    """(corpus folder, index folder) of a folder given on the command line."""
    folder = folder.resolve()
    for corpus in (folder, folder.parent):
        if all((corpus / name).exists() for name in ("corpus.json", "terms.tsv", "index")):
            return corpus, corpus / "index"
    sys.exit(f"{folder} is neither a corpus folder of zelvar_bench_corpus (corpus.json, terms.tsv, index/) "
             "nor its index/")


def query_set(corpus, docs, count, seed):
    """[(class, terms)]: `count` inputs of each query class, one of each
    class in turn."""
    rng = random.Random(seed)
    classes = cp.term_classes(corpus, docs)
    inputs = {name: cp.cold_inputs(rng, [classes[c] for c in pools], count)
              for name, (pools, _) in cp.QUERY_CLASSES.items()}
    ordered = []
    for k in range(max(len(v) for v in inputs.values())):
        ordered += [(name, list(v[k])) for name, v in inputs.items() if k < len(v)]
    return ordered


def run_child(spec_path, build, mode):
    proc = subprocess.run([sys.executable, __file__, "--child", str(spec_path), build, mode],
                          capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    if proc.returncode != 0:
        sys.exit(f"the {build} {mode} interpreter failed (status {proc.returncode}):\n{proc.stderr.strip()}")
    return json.loads(proc.stdout)


def measure_index(args, corpus, index):
    """{(build, mode): [each round's child report]} and the index's facts."""
    meta = json.loads((corpus / "corpus.json").read_text())
    queries = query_set(corpus, meta["docs"], args.queries, args.seed)
    spec = {"index": str(index), "cpu": args.cpu, "builds": args.builds, "queries": queries,
            "passes": args.passes}
    turns = [(b, m) for b in args.builds for m in MODES]
    runs = {t: [] for t in turns}
    with tempfile.TemporaryDirectory(prefix="zelvar-free-pinned-") as scratch:
        spec_path = Path(scratch) / "spec.json"
        spec_path.write_text(json.dumps(spec))
        answers = None
        for r in range(args.rounds):
            cp.warm_page_cache([index])
            for build, mode in turns[r % len(turns):] + turns[:r % len(turns)]:
                report = run_child(spec_path, build, mode)
                if answers is None:
                    answers = report["answers"]
                elif report["answers"] != answers:
                    sys.exit(f"{index}: the {build} {mode} interpreter's answers differ from the first's")
                runs[(build, mode)].append(report)
            cp.note(f"  {index}: round {r + 1} of {args.rounds}")
    return runs, {"docs": meta["docs"], "segments": meta["segments"], "searches": len(queries),
                  "class_size": dict(Counter(name for name, _ in queries))}


# ---- report ---------------------------------------------------------------------

def per_search(report, searches, what="total"):
    """(CPU µs, wall µs) per search of one child's report."""
    cpu, wall = report[what] if what == "total" else report["classes"][what]
    return cpu * 1e6 / searches, wall * 1e6 / searches


def summarize(args, runs, searches, class_size):
    """Medians over rounds per (build, mode), ratios of the same round."""
    def figures(report, what, n):
        cpu, wall = per_search(report, n, what)
        return {"cpu_us": cpu, "wall_us": wall, "threads": report["threads"]}

    result = {}
    for what, n in [("total", searches)] + [(c, class_size[c]) for c in cp.QUERY_CLASSES]:
        rows = {f"{b} {m}": {k: statistics.median(figures(r, what, n)[k] for r in reports)
                             for k in ("cpu_us", "wall_us", "threads")}
                for (b, m), reports in runs.items()}
        ratios = {}
        pairs = [((b, "free"), (b, "pinned"), f"{b} free/pinned") for b in args.builds]
        if "ours-b" in args.builds:
            pairs += [(("ours-b", m), ("ours", m), f"ours-b/ours {m}") for m in MODES]
        for a, b, label in pairs:
            ratios[label] = {k: statistics.median(figures(x, what, n)[k] / figures(y, what, n)[k]
                                                  for x, y in zip(runs[a], runs[b]))
                             for k in ("cpu_us", "wall_us")}
        result[what] = {"medians": rows, "ratios": ratios}
    return result


def report(args, index, facts, runs):
    searches = facts["searches"]
    summary = summarize(args, runs, searches, facts["class_size"])
    print()
    print(f"index: {index}: {facts['docs']:,} documents in {cp.plural(facts['segments'], 'segment')}; "
          f"{searches:,} searches a set (up to {args.queries} of each of {len(cp.QUERY_CLASSES)} classes), "
          f"{cp.plural(args.rounds, 'round')} of {args.passes} {'pass' if args.passes == 1 else 'passes'}; pinned to CPU {args.cpu}, free on {len(os.sched_getaffinity(0))} CPUs")
    print()
    header = ["build", "mode", "CPU µs/search", "wall µs/search", "CPU/wall", "threads"]
    rows = []
    for label, m in summary["total"]["medians"].items():
        rows.append(label.split(" ") + [f"{m['cpu_us']:.1f}", f"{m['wall_us']:.1f}",
                                        f"{m['cpu_us'] / m['wall_us']:.2f}", f"{m['threads']:.0f}"])
    print_table(header, rows)
    print()
    header = ["ratio", "CPU", "wall"]
    print_table(header, [[label, f"{r['cpu_us']:.2f}", f"{r['wall_us']:.2f}"]
                         for label, r in summary["total"]["ratios"].items()])
    print()
    header = ["class"]
    for b in args.builds:
        header += [f"{b} CPU µs free", "pinned", "ratio", f"{b} wall µs free", "pinned", "ratio"]
    rows = []
    for c in cp.QUERY_CLASSES:
        s = summary[c]
        row = [c]
        for b in args.builds:
            free, pinned, ratio = s["medians"][f"{b} free"], s["medians"][f"{b} pinned"], \
                s["ratios"][f"{b} free/pinned"]
            row += [f"{free['cpu_us']:.1f}", f"{pinned['cpu_us']:.1f}", f"{ratio['cpu_us']:.2f}",
                    f"{free['wall_us']:.1f}", f"{pinned['wall_us']:.1f}", f"{ratio['wall_us']:.2f}"]
        rows.append(row)
    print_table(header, rows)
    return {"index": str(index), **facts, "summary": summary,
            "rounds": {f"{b} {m}": reports for (b, m), reports in runs.items()}}


def print_table(header, rows):
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
    for r in [header] + rows:
        print("  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths))))


# ---- command line -------------------------------------------------------------

def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--child":
        child(*sys.argv[2:])
        return
    parser = argparse.ArgumentParser(description="CPU and wall per search, free and pinned to one CPU.")
    parser.add_argument("folders", nargs="*", type=Path,
                        help="corpus folders of zelvar_bench_corpus, or their index/ folders "
                             "(default: the cached corpus of --docs and --segments)")
    cp.add_common_arguments(parser, also_build=True)
    parser.add_argument("--queries", type=int, help="inputs of each query class (default 100, 30 with --quick)")
    parser.add_argument("--rounds", type=int, help="rounds; the report gives medians (default 9, 3 with --quick)")
    parser.add_argument("--passes", type=int, default=3,
                        help="timed passes of the set in each interpreter, which reports their medians (default 3)")
    parser.add_argument("--cpu", type=int, help="the CPU to pin to (default: the last this process may use)")
    parser.add_argument("--quick", action="store_true", help="fewer queries and rounds")
    args = parser.parse_args()
    if args.queries is None:
        args.queries = 30 if args.quick else 100
    if args.rounds is None:
        args.rounds = 3 if args.quick else 9
    if args.queries < 1 or args.rounds < 1 or args.passes < 1:
        parser.error("--queries, --rounds and --passes must be at least 1")
    allowed = sorted(os.sched_getaffinity(0))
    if args.cpu is None:
        args.cpu = allowed[-1]
    elif args.cpu not in allowed:
        parser.error(f"--cpu {args.cpu} is not among the CPUs this process may use ({allowed})")
    args.builds = {"ours": cp.module_dir(args.build)}
    if args.also_build:
        args.builds["ours-b"] = cp.module_dir(args.also_build)
    args.build = args.build.resolve()
    args.data = args.data.resolve()

    if args.folders:
        indexes = [corpus_of(f) for f in args.folders]
    else:
        cp.settle_segments(parser, args)
        folder, _ = cp.ensure_corpus(args)
        indexes = [(folder, folder / "index")]

    load_before = os.getloadavg()
    results = []
    for corpus, index in indexes:
        cp.note(f"measuring {index}: {', '.join(args.builds)}, free and pinned, alternating ...")
        runs, facts = measure_index(args, corpus, index)
        results.append(report(args, index, facts, runs))
    load = os.getloadavg()
    print()
    print(f"machine: {os.cpu_count()} CPUs online; load average {load_before[0]:.2f} before, "
          f"{load[0]:.2f} {load[1]:.2f} {load[2]:.2f} at the end; Python {platform.python_version()}")
    if args.json:
        args.json.write_text(json.dumps({"cpu": args.cpu, "builds": args.builds, "queries": args.queries,
                                         "load_before": load_before, "load_after": load,
                                         "indexes": results}, indent=1) + "\n")


if __name__ == "__main__":
    main()
