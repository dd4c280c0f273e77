"""Several builders and searchers of one repository's index at once, and
builds that never finished. Where one waits on another, the waiting runs in
child processes with a time-out, so that a fault fails instead of hanging."""

import os
import queue
import shutil
import signal
import subprocess
import sys
import threading

import pytest

from support.child import run_python, run_python_json
from support.trees import write_tree
from chat.ask_codebase.indexing import lexiscope
from chat.ask_codebase.indexing.lexiscope import CodeIndex

N_FILES = 300
ROUNDS = 4


def many_files(root):
    return write_tree(root, {f"pkg{i % 10}/f{i}.py": f"foo_{i} = {i}\n" for i in range(N_FILES)})


def fresh_repo(root):
    return many_files(root / "repo")


def moved_repo(root):
    # its index names the old place: the first search rebuilds it
    old = many_files(root / "old")
    CodeIndex.from_repo(str(old))
    shutil.move(str(old), str(root / "repo"))
    return root / "repo"


def hits(repo):
    """How many files a new object of this process finds."""
    return len(CodeIndex.from_repo(str(repo)).search("foo_"))


WORKER = """
import sys
from chat.ask_codebase.indexing.lexiscope import CodeIndex
print("ready", flush=True)
for line in sys.stdin:
    try:
        print(len(CodeIndex.from_repo(line.rstrip("\\n")).search("foo_")), flush=True)
    except Exception as e:
        print(repr(e).replace("\\n", " "), flush=True)
"""


class Workers:
    """Child interpreters that each build and search the repository named on
    their input line, all started by one write."""

    def __init__(self, n, timeout=60):
        self.timeout = timeout
        self.procs = [subprocess.Popen([sys.executable, "-c", WORKER], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                      for _ in range(n)]
        self.lines = [queue.Queue() for _ in self.procs]
        for p, q in zip(self.procs, self.lines):
            threading.Thread(target=self.read, args=(p.stdout, q), daemon=True).start()

    @staticmethod
    def read(stream, lines):
        for line in stream:
            lines.put(line.strip())
        lines.put("the worker ended")  # a crash fails at once, not as a hang

    def answers(self):
        try:
            return [q.get(timeout=self.timeout) for q in self.lines]
        except queue.Empty:
            pytest.fail("a worker hung")

    def run(self, repo):
        for p in self.procs:
            p.stdin.write(f"{repo}\n")
        for p in self.procs:
            p.stdin.flush()
        return [int(a) if a.isdigit() else a for a in self.answers()]

    def close(self):
        for p in self.procs:
            p.kill()
            p.wait()


@pytest.fixture
def workers():
    pool = Workers(3)
    try:
        assert pool.answers() == ["ready"] * 3
        yield pool
    finally:
        pool.close()


@pytest.mark.parametrize("make", [fresh_repo, moved_repo])
def test_processes_building_one_index_at_once_each_answer_in_full(tmp_path, workers, make):
    for r in range(ROUNDS):
        repo = make(tmp_path / str(r))
        assert workers.run(repo) == [N_FILES] * 3, f"round {r}"
        assert hits(repo) == N_FILES, f"round {r}: the index left behind is short"


THREADS = """
import json, sys, threading
from chat.ask_codebase.indexing.lexiscope import CodeIndex
out = []
for repo in sys.argv[1:]:
    start = threading.Barrier(2)
    got = [None, None]
    def run(i):
        start.wait()
        try:
            got[i] = len(CodeIndex.from_repo(repo).search("foo_"))
        except Exception as e:
            got[i] = repr(e)
    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out.append(got)
print(json.dumps(out))
"""


@pytest.mark.parametrize("make", [fresh_repo, moved_repo])
def test_threads_building_one_index_at_once_each_answer_in_full(tmp_path, make):
    repos = [make(tmp_path / str(r)) for r in range(ROUNDS)]
    assert run_python_json(THREADS, *repos, timeout=120) == [[N_FILES] * 2] * ROUNDS
    assert [hits(repo) for repo in repos] == [N_FILES] * ROUNDS


SEARCH_DURING_REBUILDS = """
import json, sys, threading
from chat.ask_codebase.indexing.lexiscope import CodeIndex
searcher = CodeIndex.from_repo(sys.argv[1])
builder = CodeIndex.from_repo(sys.argv[1])
done = threading.Event()
def rebuild():
    try:
        for _ in range(5):
            builder.index()
    finally:
        done.set()
t = threading.Thread(target=rebuild)
t.start()
counts = set()
while not done.is_set():
    counts.add(len(searcher.search("foo_")))
t.join()
print(json.dumps(sorted(counts)))
"""


def test_search_waits_for_a_rebuild_and_answers_from_the_finished_index(tmp_path):
    repo = fresh_repo(tmp_path)
    assert run_python_json(SEARCH_DURING_REBUILDS, repo, timeout=120) == [N_FILES]


WAITER_REUSES = """
import json, sys, threading, time
from chat.ask_codebase.indexing import lexiscope
from chat.ask_codebase.indexing.lexiscope import CodeIndex
from chat.ask_codebase.indexing.loader.file import simple_file_filter
repo, lexiscope.CINDEX_CMD_PATH = sys.argv[1], sys.argv[2]
copying = threading.Event()
def slow(path):
    copying.set()
    time.sleep(0.002)
    return simple_file_filter(path)
first = threading.Thread(target=CodeIndex.from_repo, args=(repo,), kwargs=dict(file_filter=slow))
first.start()
copying.wait()
print(json.dumps(len(CodeIndex.from_repo(repo).search("foo_"))))
first.join()
"""


def test_builder_that_waited_takes_the_index_just_finished(tmp_path):
    repo = fresh_repo(tmp_path)
    runs = tmp_path / "runs"
    counting = tmp_path / "cindex"
    counting.write_text(f'#!/bin/sh\necho "$1" >> "{runs}"\nexec "{lexiscope.CINDEX_CMD_PATH}" "$@"\n')
    counting.chmod(0o755)
    assert run_python_json(WAITER_REUSES, repo, counting, timeout=120) == N_FILES
    # one build; the second object only looked at its roots
    assert runs.read_text().splitlines() == [os.path.join(repo, ".lexiscope", "src"), "-list"]


# --------------------------------------------------------------------------
# A build that did not finish is never taken as sound
# --------------------------------------------------------------------------

KILLED_FROM_FILTER = """
import os, signal, sys
from chat.ask_codebase.indexing.lexiscope import CodeIndex
from chat.ask_codebase.indexing.loader.file import simple_file_filter
repo, how = sys.argv[1], sys.argv[2]
calls = 0
def dies_part_way(path):
    global calls
    calls += 1
    if calls == 150:
        os.kill(os.getpid(), signal.SIGKILL)
    return simple_file_filter(path)
if how == "first build":
    CodeIndex.from_repo(repo, file_filter=dies_part_way)
ix = CodeIndex.from_repo(repo)
ix.source = ix.source._replace(file_filter=dies_part_way)
if how == "rebuild":
    ix.index()
else:
    ix.search("foo_")  # the index names another place: rebuilt first
"""


@pytest.mark.parametrize("how, make", [
    ("first build", fresh_repo),
    ("rebuild", fresh_repo),
    ("search", moved_repo),
])
def test_builder_killed_part_way_leaves_nothing_taken_as_sound(tmp_path, how, make):
    repo = make(tmp_path)
    if how == "rebuild":
        CodeIndex.from_repo(str(repo))
    child = subprocess.run([sys.executable, "-c", KILLED_FROM_FILTER, str(repo), how],
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == -signal.SIGKILL, child.stderr
    # a later object neither waits on the dead builder's lock nor reuses its work
    assert int(run_python(HITS, repo, timeout=60)) == N_FILES


HITS = """
import sys
from chat.ask_codebase.indexing.lexiscope import CodeIndex
print(len(CodeIndex.from_repo(sys.argv[1]).search("foo_")))
"""


def test_index_whose_indexer_failed_is_rebuilt(tmp_path, monkeypatch):
    """An indexer that wrote an index over part of the copy, then failed."""
    repo = fresh_repo(tmp_path)
    failing = tmp_path / "cindex"
    failing.write_text(f'#!/bin/sh\nrm -f "$1"/pkg1/*.py\n"{lexiscope.CINDEX_CMD_PATH}" "$@"\nexit 1\n')
    failing.chmod(0o755)
    with monkeypatch.context() as m:
        m.setattr(lexiscope, "CINDEX_CMD_PATH", str(failing))
        assert CodeIndex.from_repo(str(repo)).index() is False
    assert os.path.isfile(repo / ".lexiscope" / ".csindex")
    assert hits(repo) == N_FILES
    assert hits(repo) == N_FILES
