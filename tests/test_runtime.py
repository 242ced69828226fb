"""The process-wide runtime under faults: threads it cannot start, and tasks
that run out of memory."""

import os
import subprocess
import textwrap

import pytest

from conftest import (description, run_as_nobody, run_as_nobody_with_two_threads, run_python, schema_json, segment,
                      text_field, write_index)

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


FAILED_BUILDS_PROBE = textwrap.dedent("""
    import os, resource, sys
    try:
        import zelvar_python
    except ImportError:
        sys.exit(77)
    def threads():
        return len(os.listdir("/proc/self/task"))
    before = threads()
    outcomes = []
    for attempt in range(3):
        try:
            zelvar_python.ZelvarIndex.open(sys.argv[1])
            outcomes.append("opened")
        except BaseException as e:
            outcomes.append(type(e).__name__)
    print(" ".join(outcomes))
    print(threads() - before)
""")


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the probe as another user")
def test_failed_runtime_builds_leave_no_thread_behind():
    # The interpreter's own thread and one more: the runtime starts one
    # worker, then fails on the next.
    proc = run_as_nobody_with_two_threads(FAILED_BUILDS_PROBE)
    assert proc.returncode == 0, proc.stderr
    outcomes, leaked = proc.stdout.splitlines()
    assert outcomes == "InternalFailure InternalFailure InternalFailure"
    assert leaked == "0"


HUGE_FILE_PROBE = textwrap.dedent("""
    import os, resource, sys
    import zelvar_python
    small, huge = sys.argv[1], sys.argv[2]
    zelvar_python.ZelvarIndex.open(small)  # the runtime and its threads exist now
    with open("/proc/self/status") as f:
        vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (vm + (512 << 20), resource.RLIM_INFINITY))
    try:
        zelvar_python.ZelvarIndex.open(huge)
        print("opened")
    except BaseException as e:
        print(type(e).__name__ + ": " + str(e))
    # The thread that ran out of memory took nothing down with it.
    print(zelvar_python.ZelvarIndex.open(small).field_names())
""")


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator does not honour RLIMIT_AS")
def test_a_schema_too_large_for_memory_fails_the_open_cleanly(tmp_path, schema_only_index):
    huge = tmp_path / "huge"
    huge.mkdir()
    # Sparse: 4 GiB of zero bytes that take no disk space.
    with open(huge / "schema.json", "wb") as f:
        f.truncate(4 << 30)
    proc = run_python(HUGE_FILE_PROBE, schema_only_index, str(huge), timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "RuntimeError: Failed to open index: IO error: background task failed",
        "['title', 'body']",
    ]


MANY_CALLERS_PROBE = textwrap.dedent("""
    import sys, threading
    import zelvar_python
    index = zelvar_python.ZelvarIndex.open(sys.argv[1])
    expected = (index.search_term("title", "alpha", None), index.get_document(1))
    callers = 600  # more than there may be blocking threads
    called = threading.Barrier(callers + 1)
    outcomes = []
    def call(i):
        try:
            if i % 3 == 0:
                index.reload()
                outcomes.append(True)
            elif i % 3 == 1:
                outcomes.append(index.search_term("title", "alpha", None) == expected[0])
            else:
                outcomes.append(index.get_document(1) == expected[1])
        except BaseException as e:
            outcomes.append(repr(e))
        called.wait()  # alive until every thread has called
    threads = [threading.Thread(target=call, args=(i,)) for i in range(callers)]
    for thread in threads:
        thread.start()
    called.wait()
    for thread in threads:
        thread.join()
    print(len(outcomes), all(outcome is True for outcome in outcomes))
""")


def test_more_calling_threads_than_blocking_threads_are_all_served(make_index):
    # One segment: every call is a single hand-off to a blocking thread, none
    # a batch that would have the pool start threads of its own.
    path = make_index(description([segment("1", [{"title": "alpha"}, {"title": "alpha beta"}])]))
    # The timeout only detects a hang: the calls take well under a second.
    proc = run_python(MANY_CALLERS_PROBE, path, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "600 True\n"


REFUSED_THREADS_PROBE = textwrap.dedent("""
    import os, resource, sys, threading
    try:
        import zelvar_python
    except ImportError:
        sys.exit(77)
    soft, hard = resource.getrlimit(resource.RLIMIT_NPROC)
    def refuse_starts():
        resource.setrlimit(resource.RLIMIT_NPROC, (1, hard))
        try:
            threading.Thread(target=lambda: None).start()
        except RuntimeError:
            return
        print("a thread started: the limit refuses nothing")
        sys.exit(1)
    def allow_starts():
        resource.setrlimit(resource.RLIMIT_NPROC, (hard, hard))

    # An open from a new thread, once the runtime exists and before any pool
    # thread does: there is no thread it can have.
    zelvar_python.ZelvarIndex.open(sys.argv[2])
    opened = []
    go = threading.Event()
    def open_alone():
        go.wait()
        try:
            zelvar_python.ZelvarIndex.open(sys.argv[1])
            opened.append("opened")
        except RuntimeError as e:
            opened.append(str(e))
    first = threading.Thread(target=open_alone)
    first.start()
    refuse_starts()
    go.set()
    first.join()
    allow_starts()
    print(opened[0])

    index = zelvar_python.ZelvarIndex.open(sys.argv[1])
    docs = index.num_docs()

    def call(name, k):
        if name == "search_term":
            return index.search_term("title", "common", None)
        if name == "search_boolean":
            return index.search_boolean([("title", "common")], [("title", "w1")], None, None)
        if name == "get_document":
            return index.get_document(k % docs)
        index.reload()
        return index.num_segments(), index.num_docs()

    prefixes = {"search_term": "Search failed: ", "search_boolean": "Search failed: ",
                "get_document": "Failed to get document: ", "reload": "Reload failed: "}
    # The answers with threads to be had, taken before any caller exists.
    expected = {(name, k): call(name, k) for name in prefixes for k in range(docs)}

    def outcome(name, k):
        try:
            answer = call(name, k)
        except RuntimeError as e:
            if str(e) == prefixes[name] + "IO error: background task failed":
                return "failed"
            return "wrong: " + repr(e)
        except BaseException as e:
            return "wrong: " + repr(e)
        return "right" if answer == expected[(name, k)] else "wrong: " + repr(answer)

    # Each caller calls every method three times, each time on another
    # document.
    outcomes = {}
    def caller(label, first, go):
        go.wait()
        outcomes[label] = [outcome(name, first + i) for i in range(3) for name in prefixes]
    def callers(labels):
        go = threading.Event()
        threads = [threading.Thread(target=caller, args=(label, 3 * i, go)) for i, label in enumerate(labels)]
        for thread in threads:
            thread.start()
        return go, threads
    def run(go, threads):
        go.set()
        for thread in threads:
            thread.join()

    # Every calling thread exists before starts are refused; one the engine
    # has not served yet has no blocking thread of its own.
    alone = callers(["alone"])
    together = callers(["together %d" % i for i in range(6)])
    refuse_starts()
    run(*alone)
    run(*together)
    refused = sorted(set(o for label in outcomes for o in outcomes[label]))
    allow_starts()

    # Starts allowed again: every call, from new threads and from this one,
    # is answered right.
    again_labels = ["again %d" % i for i in range(6)]
    run(*callers(again_labels))
    again = [o for label in again_labels for o in outcomes[label]]
    again += [outcome(name, k) for name in prefixes for k in range(3)]
    print(" ".join(refused))
    print(len(again), sorted(set(again)))
""")


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the probe as another user")
def test_calls_while_no_thread_can_start_end_and_are_served_once_threads_can(shared_folder):
    # Six segments: a search or a reload is a batch over several threads.
    segments = [segment(str(s + 1), [{"title": "common w%d s%d" % (d % 3, s)} for d in range(4)])
                for s in range(6)]
    path = write_index(shared_folder / "index", description(segments))
    os.chmod(path, 0o755)
    schema_only = shared_folder / "schema_only"
    schema_only.mkdir(mode=0o755)
    (schema_only / "schema.json").write_text(schema_json([text_field("title")]))
    try:
        # The timeout only detects a hang: the calls take well under a second.
        proc = run_as_nobody(REFUSED_THREADS_PROBE, str(path), str(schema_only), timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("a call hangs while no thread can start")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    alone, refused, again = proc.stdout.splitlines()
    assert alone == "Failed to open index: IO error: background task failed"
    # Each call either got its answer or could not get a thread.
    assert set(refused.split()) <= {"right", "failed"}, refused
    assert again == "84 ['right']"
