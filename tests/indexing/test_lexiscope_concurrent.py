"""Several builders and searchers of one repository's index at once, and
builds that never finished. Where one waits on another, the waiting runs in
child processes with a time-out, so that a fault fails instead of hanging."""

import errno
import json
import logging
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

from support.child import can_refuse_flock, run_python, run_python_json
from support.spycommand import SpyCommand
from support.trees import write_tree
from chat.ask_codebase.indexing import lexiscope
from chat.ask_codebase.indexing.lexiscope import CodeIndex
from chat.ask_codebase.indexing.loader.file import simple_file_filter

LOGGER = "chat.ask_codebase.indexing.lexiscope"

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
    their input line, all started by one write (or that run `code` with
    `args`, answering each line)."""

    def __init__(self, n, timeout=60, code=WORKER, args=()):
        self.timeout = timeout
        self.procs = [subprocess.Popen([sys.executable, "-c", code, *map(str, args)], stdin=subprocess.PIPE,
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


# One object for its whole life, as a service keeps it: its count of files
# found at start, then again for each input line. Its own build, when asked
# for, has a copy cut short.
LONG_LIVED = """
import sys
from chat.ask_codebase.indexing.lexiscope import CodeIndex
from chat.ask_codebase.indexing.loader.file import simple_file_filter
repo, own = sys.argv[1], sys.argv[2] == "own build cut short"
calls = 0
def fails_once(path):
    global calls
    calls += 1
    if calls == 100:
        raise RuntimeError("filter broke")
    return simple_file_filter(path)
ix = CodeIndex.from_repo(repo, file_filter=fails_once if own else None)
print(len(ix.search("foo_")), flush=True)
for line in sys.stdin:
    print(len(ix.search("foo_")), flush=True)
"""

# Another process's rebuild over the finished index, stopped during its copy.
STOPPED_REBUILD = """
import os, signal, sys
from chat.ask_codebase.indexing.lexiscope import CodeIndex
from chat.ask_codebase.indexing.loader.file import simple_file_filter
repo, how = sys.argv[1], sys.argv[2]
# Ctrl-C is a KeyboardInterrupt here as at a terminal, also when the suite
# runs with interrupts ignored (started in the background).
signal.signal(signal.SIGINT, signal.default_int_handler)
calls = 0
def stops_part_way(path):
    global calls
    calls += 1
    if calls == 100:
        if how == "filter raises":
            raise RuntimeError("filter broke")
        os.kill(os.getpid(), {"kill -9": signal.SIGKILL, "Ctrl-C": signal.SIGINT}[how])
    return simple_file_filter(path)
ix = CodeIndex.from_repo(repo)
ix.source = ix.source._replace(file_filter=stops_part_way)
ix.index()
"""


@pytest.mark.parametrize("searched", ["finished build", "own build cut short"])
@pytest.mark.parametrize("how, status", [
    ("filter raises", 0),
    ("kill -9", -signal.SIGKILL),
    ("Ctrl-C", -signal.SIGINT),
])
def test_object_that_searched_answers_in_full_after_another_rebuild_stopped(tmp_path, searched, how, status):
    repo = fresh_repo(tmp_path)
    if searched == "finished build":
        CodeIndex.from_repo(str(repo))
    searcher = Workers(1, code=LONG_LIVED, args=(repo, searched))
    try:
        (first,) = searcher.answers()
        # its own build, cut short, is searched as it is while it stands
        assert int(first) == N_FILES if searched == "finished build" else int(first) < N_FILES
        rebuild = subprocess.run([sys.executable, "-c", STOPPED_REBUILD, str(repo), how],
                                 capture_output=True, text=True, timeout=60)
        assert rebuild.returncode == status, rebuild.stderr[-3000:]
        assert [searcher.run("again") for _ in range(2)] == [[N_FILES]] * 2
    finally:
        searcher.close()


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


# --------------------------------------------------------------------------
# A build is over only when its indexer is gone
# --------------------------------------------------------------------------

# Waits for the word, kills the builder that started it (unless it is gone
# already: its number may then be another process's), and only then runs the
# real indexer over the dead builder's copy.
KILLS_ITS_BUILDER = """#!/bin/sh
touch "{started}"
i=0
while [ ! -e "{go}" ]; do
    i=$((i + 1))
    [ $i -gt 6000 ] && exit 1
    sleep 0.01
done
[ "$(cut -d' ' -f4 /proc/$$/stat)" = "$PPID" ] && kill -9 $PPID
sleep {delay}
"{real}" "$@"
status=$?
touch "{ended}"
exit $status
"""

BUILD_WITH = """
import sys
from chat.ask_codebase.indexing import lexiscope
from chat.ask_codebase.indexing.lexiscope import CodeIndex
lexiscope.CINDEX_CMD_PATH = sys.argv[2]
CodeIndex.from_repo(sys.argv[1])
"""

# Its copy is slow enough for the dead builder's indexer to start during it.
WAITING_BUILDER = """
import sys, time
from chat.ask_codebase.indexing.lexiscope import CodeIndex
from chat.ask_codebase.indexing.loader.file import simple_file_filter
def slow(path):
    time.sleep(0.003)
    return simple_file_filter(path)
print("ready", flush=True)
print(len(CodeIndex.from_repo(sys.argv[1], file_filter=slow).search("foo_")))
"""


def wait_for(path, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not path.exists():
        if time.monotonic() > deadline:
            pytest.fail(f"{what} never came")
        time.sleep(0.01)


@pytest.mark.parametrize("delay", [0.05, 0.3, 0.8])
def test_builder_killed_by_its_indexer_leaves_the_next_build_sound(tmp_path, delay):
    repo = fresh_repo(tmp_path)
    marks = {name: tmp_path / name for name in ("started", "go", "ended")}
    wrapper = tmp_path / "cindex"
    wrapper.write_text(KILLS_ITS_BUILDER.format(delay=delay, real=lexiscope.CINDEX_CMD_PATH, **marks))
    wrapper.chmod(0o755)
    first = subprocess.Popen([sys.executable, "-c", BUILD_WITH, str(repo), str(wrapper)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    second = None
    try:
        wait_for(marks["started"], "the first builder's indexer")
        second = subprocess.Popen([sys.executable, "-c", WAITING_BUILDER, str(repo)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert second.stdout.readline() == "ready\n"
        time.sleep(0.3)  # on its way into the wait for the lock
        marks["go"].touch()
        try:
            out, err = second.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            pytest.fail("the waiting builder hung")
        assert first.wait(timeout=60) == -signal.SIGKILL
        assert second.returncode == 0, err[-3000:]
        assert int(out) == N_FILES
        wait_for(marks["ended"], "the end of the dead builder's indexer")
    finally:
        for p in (first, second):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
        marks["go"].touch()  # an indexer script left waiting by a failure ends
    # once that indexer has ended, a later object finds a sound index
    assert int(run_python(HITS, repo, timeout=60)) == N_FILES


# --------------------------------------------------------------------------
# A copy cut short is not a finished build
# --------------------------------------------------------------------------

def filter_raises(searcher, path):
    raise RuntimeError("filter broke")


def filter_refused(searcher, path):
    # gathered by the tree copy as the error of the directory being listed
    raise PermissionError(errno.EACCES, "refused", path)


def filter_searches(searcher, path):
    # the index being built, searched from its own thread: RuntimeError
    searcher.search("foo_")


@pytest.mark.parametrize("fault", [filter_raises, filter_refused, filter_searches])
def test_copy_stopped_by_the_filter_is_rebuilt_by_the_next_object(tmp_path, caplog, fault):
    repo = fresh_repo(tmp_path)
    CodeIndex.from_repo(str(repo))
    searcher = CodeIndex.from_repo(str(repo))
    calls = 0

    def faulty(path):
        nonlocal calls
        calls += 1
        if calls == 100:
            fault(searcher, path)
        return simple_file_filter(path)

    builder = CodeIndex.from_repo(str(repo))
    builder.source = builder.source._replace(file_filter=faulty)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        builder.index()
    assert [r for r in caplog.records if r.getMessage().startswith("copy repo to tmp dir with errors: ")]
    spy = builder._indexer = SpyCommand(builder._indexer)
    assert len(builder.search("foo_")) < N_FILES  # its own build, searched as it is
    assert hits(repo) == N_FILES
    # replaced by the finished build of another object: taken, not built again
    assert len(builder.search("foo_")) == N_FILES
    assert [c for c in spy.calls if c != ["-list"]] == []


# Builds as a plain user while one entry of the repository is out of its
# reach, then gives the rights back; a later object's answer, and whether it
# built the index again.
OUT_OF_REACH = """
import atexit, json, os, shutil, stat, sys, tempfile
from support.trees import write_tree
from chat.ask_codebase.indexing.lexiscope import CodeIndex
what, n_files = sys.argv[1], int(sys.argv[2])
top = tempfile.mkdtemp()
atexit.register(shutil.rmtree, top, True)
os.chmod(top, 0o755)
repo = os.path.join(top, "repo")
write_tree(repo, {f"pkg{i % 10}/f{i}.py": f"foo_{i} = {i}\\n" for i in range(n_files)})
write_tree(os.path.join(top, "warm"), {"w.py": "foo_ = 0\\n"})
CodeIndex.from_repo(os.path.join(top, "warm")).search("foo_")  # everything loaded before rights are dropped
os.chmod(repo, 0o777)
target, mode = {"repository": (repo, 0o333), "directory": (os.path.join(repo, "pkg3"), 0),
                "file": (os.path.join(repo, "pkg3", "f3.py"), 0),
                "dangling link": (os.path.join(repo, "pkg3", "gone.py"), None)}[what]
if mode is None:
    os.symlink("nowhere.py", target)
else:
    os.chmod(target, mode)
as_root = os.geteuid() == 0
if as_root:   # rights are only in the way of a plain user
    os.setegid(65534)
    os.seteuid(65534)
try:
    if mode is not None and os.access(target, os.R_OK, effective_ids=os.access in os.supports_effective_ids):
        print(json.dumps({"skip": "the entry stays readable with these rights"}))
        sys.exit(0)
    CodeIndex.from_repo(repo)
finally:
    if as_root:
        os.seteuid(0)
        os.setegid(0)
    if mode is not None:
        os.chmod(target, 0o755 if stat.S_ISDIR(os.lstat(target).st_mode) else 0o644)
later = CodeIndex.from_repo(repo)
runs = []
indexer = later._indexer
def recording(*args, timeout=None):
    runs.append(list(args))
    return indexer(*args, timeout=timeout)
later._indexer = recording
found = len(later.search("foo_"))
print(json.dumps({"found": found, "rebuilt": [later._index_src] in runs}))
"""


@pytest.mark.parametrize("what, rebuilt, found", [
    # the copy stopped: nothing of the build is kept
    ("repository", True, N_FILES),
    ("directory", True, N_FILES),
    # errors on single entries, gathered to the end: the rest is whole
    ("file", False, N_FILES - 1),
    ("dangling link", False, N_FILES),
])
def test_entries_out_of_reach_during_the_build(what, rebuilt, found):
    result = run_python_json(OUT_OF_REACH, what, N_FILES, timeout=120)
    if "skip" in result:
        pytest.skip(result["skip"])
    assert result == {"found": found, "rebuilt": rebuilt}


def test_directory_whose_copy_cannot_be_made_leaves_the_build_unfinished(tmp_path, caplog):
    """A directory deep enough that its copy's path, longer by the index
    directory's prefix, passes the platform's limit while its own does not."""
    repo = many_files(tmp_path / "repo")
    # 8 bytes short of the limit; its copy's path is 15 bytes longer
    length = os.pathconf(repo, "PC_PATH_MAX") - 1 - 8
    deep = str(repo)
    while length - len(deep) > 250:
        deep = os.path.join(deep, "d" * 200)
    deep = os.path.join(deep, "e" * (length - len(deep) - 1))
    assert len(deep) == length
    assert len(os.path.join(repo, ".lexiscope", "src", os.path.relpath(deep, repo))) > length + 8
    os.makedirs(deep)
    with open(os.path.join(os.path.dirname(deep), "shallow.py"), "w") as f:
        f.write("foo_deep = 1\n")
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        CodeIndex.from_repo(str(repo))
    assert [r for r in caplog.records if r.getMessage().startswith("copy repo to tmp dir with errors: ")]
    later = CodeIndex.from_repo(str(repo))
    spy = later._indexer = SpyCommand(later._indexer)
    assert len(later.search("foo_")) == N_FILES + 1
    assert [later._index_src] in spy.calls


# --------------------------------------------------------------------------
# A caller's time-out bounds the wait for another build
# --------------------------------------------------------------------------

# Says when it starts indexing, then takes a minute before it does; asked
# for its roots, it answers at once.
SLOW_INDEXER = """#!/bin/sh
if [ "$1" != "-list" ]; then
    touch "{started}"
    sleep 60
fi
exec "{real}" "$@"
"""

# An object built before the rebuild; on its input line it makes the call,
# and tells how it ended and after how long.
WAITER = """
import json, signal, subprocess, sys, time
from chat.ask_codebase.indexing.lexiscope import CodeIndex
signal.signal(signal.SIGINT, signal.default_int_handler)  # also when started in the background
ix = CodeIndex.from_repo(sys.argv[1])
ix.search("foo_")
print("ready", flush=True)
sys.stdin.readline()
start = time.monotonic()
try:
    eval("ix." + sys.argv[2])
    out = {"ended": "with an answer"}
except subprocess.TimeoutExpired as e:
    out = {"ended": "TimeoutExpired", "cmd": e.cmd, "timeout": e.timeout}
except KeyboardInterrupt:
    out = {"ended": "KeyboardInterrupt"}
out["seconds"] = time.monotonic() - start
print(json.dumps(out), flush=True)
"""


@pytest.mark.parametrize("call, ends", [
    ('search("foo_", timeout=3)', "TimeoutExpired"),
    ("index(timeout=3)", "TimeoutExpired"),
    # Ctrl-C gets out of the wait, with and without a time-out
    ('search("foo_")', "KeyboardInterrupt"),
    ('search("foo_", timeout=30)', "KeyboardInterrupt"),
])
def test_wait_for_another_rebuild_ends_with_the_time_out_or_ctrl_c(tmp_path, call, ends):
    repo = fresh_repo(tmp_path)
    CodeIndex.from_repo(str(repo))
    started = tmp_path / "started"
    slow = tmp_path / "cindex"
    slow.write_text(SLOW_INDEXER.format(started=started, real=lexiscope.CINDEX_CMD_PATH))
    slow.chmod(0o755)
    waiter = subprocess.Popen([sys.executable, "-c", WAITER, str(repo), call], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    builder = None
    try:
        assert waiter.stdout.readline() == "ready\n"
        # its own session: the indexer it leaves sleeping is ended with it
        builder = subprocess.Popen([sys.executable, "-c", BUILD_AGAIN_WITH, str(repo), str(slow)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        wait_for(started, "the rebuild's indexer")
        waiter.stdin.write("go\n")
        waiter.stdin.flush()
        if ends == "KeyboardInterrupt":
            time.sleep(1)  # well inside the wait
            waiter.send_signal(signal.SIGINT)
        try:
            out, err = waiter.communicate(timeout=45)
        except subprocess.TimeoutExpired:
            pytest.fail("the call waited for the whole rebuild")
    finally:
        if builder is not None:
            os.killpg(builder.pid, signal.SIGKILL)
            builder.wait()
        if waiter.poll() is None:
            waiter.kill()
            waiter.wait()
    result = json.loads(out)
    assert result["ended"] == ends, err[-3000:]
    assert result["seconds"] < 15
    if ends == "TimeoutExpired":
        program = lexiscope.CSEARCH_CMD_PATH if call.startswith("search") else lexiscope.CINDEX_CMD_PATH
        args = ["-n", "foo_"] if call.startswith("search") else [os.path.join(repo, ".lexiscope", "src")]
        # as the runner names a program that ran out of time
        assert result["cmd"] == [program, *args] and result["timeout"] == 3
        assert result["seconds"] >= 2.9


BUILD_AGAIN_WITH = """
import sys
from chat.ask_codebase.indexing import lexiscope
from chat.ask_codebase.indexing.lexiscope import CodeIndex
lexiscope.CINDEX_CMD_PATH = sys.argv[2]
CodeIndex.from_repo(sys.argv[1]).index()
"""


UNGUARDED = """
import errno, json, sys, warnings
from support.child import refuse_flock
from chat.ask_codebase.indexing.lexiscope import CodeIndex
refuse_flock(getattr(errno, sys.argv[2]))
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter("always")
    index = CodeIndex.from_repo(sys.argv[1])
    found = len(index.search("foo_"))
print(json.dumps({"found": found,
                  "warnings": sorted({(w.category.__name__, str(w.message).replace(sys.argv[1], "REPO"))
                                      for w in seen})}))
"""


@pytest.mark.skipif(not can_refuse_flock(), reason="installs a Linux system-call filter")
@pytest.mark.parametrize("err, why", [("ENOLCK", "No locks available"), ("EOPNOTSUPP", "Operation not supported")])
def test_on_a_file_system_that_cannot_lock_the_index_is_used_unguarded_with_a_warning(tmp_path, err, why):
    repo = fresh_repo(tmp_path)
    got = run_python_json(UNGUARDED, repo, err, timeout=120)
    assert got == {"found": N_FILES,
                   "warnings": [["RuntimeWarning", f"code index used without a lock on REPO: {why}"]]}
