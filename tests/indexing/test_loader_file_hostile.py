"""Entries of a source tree that cannot be loaded as text files: links that
lead nowhere, special files, files that cannot be read. Each load runs in a
child process, so a load that blocks on such an entry fails instead of
hanging the suite."""
import errno
import os
import sys

import pytest
from support.child import run_python_json
from support.trees import deep_chain, remove_tree, write_tree

from chat.ask_codebase.indexing.loader.file import FileLoader, FileSource

CHILD = r'''
import json, os, resource, shutil, socket, sys, tempfile
# a load that reads an endless device must fail here, not exhaust the machine
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
from loguru import logger
from chat.ask_codebase.indexing.loader.file import FileLoader, FileSource

case, as_file_source = sys.argv[1], sys.argv[2] == "file"
root = tempfile.mkdtemp()
os.chmod(root, 0o755)
good, bad = os.path.join(root, "good.py"), os.path.join(root, "bad.py")
with open(good, "w") as f:
    f.write("good = 1\n")
os.chmod(good, 0o644)
held = None
if case == "link loop":
    os.symlink("bad.py", bad)
elif case == "dangling link":
    os.symlink(os.path.join(root, "missing.py"), bad)
elif case == "named pipe":
    os.mkfifo(bad)
elif case in ("link to /dev/null", "link to /dev/zero"):
    os.symlink(case.split()[-1], bad)
elif case == "socket":
    held = socket.socket(socket.AF_UNIX)
    held.bind(bad)
elif case == "unreadable":
    with open(bad, "w") as f:
        f.write("secret = 1\n")
    os.chmod(bad, 0)

messages = []
logger.add(lambda m: messages.append((m.record["level"].name, m.record["message"])), format="{message}")
list(FileLoader([FileSource(good)]).load())   # everything imported before rights are dropped
as_root = os.geteuid() == 0
if case == "unreadable" and as_root:   # rights are only in the way of a plain user
    os.setegid(65534)
    os.seteuid(65534)
try:
    if case == "unreadable" and os.access(bad, os.R_OK, effective_ids=os.access in os.supports_effective_ids):
        print(json.dumps({"skip": "the file stays readable with these rights"}))
        sys.exit(0)
    sources = [FileSource(bad), FileSource(good)] if as_file_source else [FileSource(root, rel_root=root)]
    docs = [(d.metadata["filepath"], d.page_content) for d in FileLoader(sources).load()]
finally:
    if as_root:
        os.seteuid(0)
        os.setegid(0)
    shutil.rmtree(root)
print(json.dumps({"bad": bad, "docs": docs, "logs": messages}))
'''

CASES = ["link loop", "dangling link", "named pipe", "link to /dev/null", "link to /dev/zero", "socket",
         "unreadable"]


def run_child(case, shape):
    result = run_python_json(CHILD, case, shape, timeout=30, hung=f"the load blocked on the {case}")
    if "skip" in result:
        pytest.skip(result["skip"])
    return result


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs links and special files of POSIX systems")
@pytest.mark.parametrize("case", CASES)
def test_entry_that_is_no_readable_file_is_passed_over(case):
    result = run_child(case, "dir")
    assert [doc for doc in result["docs"]] == [["good.py", "good = 1"]]
    assert ["INFO", "Skip file: " + result["bad"]] in result["logs"]


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs links and special files of POSIX systems")
def test_unreadable_file_given_as_the_source_is_passed_over():
    # the only one of these that a file source yields: the others are no regular files
    result = run_child("unreadable", "file")
    assert [os.path.basename(p) for p, _ in result["docs"]] == ["good.py"]
    assert result["logs"] == [["INFO", "Skip file: " + result["bad"]]]


# ---------------------------------------------------------------------------
# Few descriptors, paths too long, directories swapped for links: every file
# is loaded or the load fails with OSError, never a silent gap, and a
# directory swapped for a link is not entered.
# ---------------------------------------------------------------------------

FEW_DESCRIPTORS = r'''
import json, os, sys
from support.child import few_descriptors
from chat.ask_codebase.indexing.loader.file import FileLoader, FileSource

root, free = sys.argv[1], int(sys.argv[2])
list(FileLoader([FileSource(root, rel_root=root)]).load())   # everything loaded before the limit
held = few_descriptors(free)
out = {}
for name, run in [("files", lambda: FileSource(root).iter_files()),
                  ("docs", lambda: (os.path.join(root, d.metadata["filepath"]) for d in
                                    FileLoader([FileSource(root, rel_root=root)]).load()))]:
    try:
        out[name] = sorted(os.path.relpath(p, root) for p in run())
    except OSError as e:
        out[name] = ["OSError", e.errno]
for fd in held:
    os.close(fd)
print(json.dumps(out))
'''


def run_limited(root, free):
    return run_python_json(FEW_DESCRIPTORS, root, free)


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX descriptor limits")
def test_deep_tree_under_a_low_descriptor_limit_loses_nothing(tmp_path):
    expected = sorted(deep_chain(tmp_path, 120, 10))
    assert run_limited(tmp_path, -1) == {"files": expected, "docs": expected}


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX descriptor limits")
def test_no_descriptor_left_fails_instead_of_finding_nothing(tmp_path):
    deep_chain(tmp_path, 3, 1)
    assert run_limited(tmp_path, 0) == {"files": ["OSError", errno.EMFILE], "docs": ["OSError", errno.EMFILE]}


@pytest.fixture(params=[(2600, 200), (2100, 1)], ids=["every-200-levels", "every-level"])
def deep_tree(tmp_path, request):
    """A chain of directories whose deepest paths pass the length limit, with
    a file every so many levels: where it is passed, a directory or a file
    comes first."""
    depth, every = request.param
    root = tmp_path / "deep"
    root.mkdir()
    files = deep_chain(root, depth, every)
    assert len(str(root / files[-1])) > 4096
    yield root, files
    remove_tree(root)


BEYOND_THE_LIMIT = r'''
import json, os, sys
from loguru import logger
from chat.ask_codebase.indexing.loader.file import FileLoader, FileSource, simple_file_filter

root, how, flt = sys.argv[1], sys.argv[2], simple_file_filter if sys.argv[3] == "default-filter" else None
logger.remove()
if how == "enumeration":
    paths = FileSource(root, file_filter=flt).iter_files()
else:
    paths = (d.metadata["filepath"] for d in FileLoader([FileSource(root, rel_root=root, file_filter=flt)]).load())
seen, err = [], None
try:
    for path in paths:
        seen.append(os.path.relpath(os.path.join(root, path), root))
except OSError as e:
    err = e.errno
print(json.dumps({"seen": seen, "errno": err}))
'''


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX path length limit")
@pytest.mark.parametrize("file_filter", ["no-filter", "default-filter"])
@pytest.mark.parametrize("how", ["enumeration", "load"])
def test_files_beyond_the_path_length_limit_fail_the_load(deep_tree, how, file_filter):
    # their paths, which is what the loader gives, could not be used; nor
    # can the default filter tell what such a path names
    root, files = deep_tree
    out = run_python_json(BEYOND_THE_LIMIT, root, how, file_filter, timeout=120)
    assert out["errno"] == errno.ENAMETOOLONG
    seen = out["seen"]
    assert seen == files[:len(seen)] and 0 < len(seen) < len(files)


def test_directory_swapped_for_a_link_when_judged_is_not_entered(tmp_path):
    write_tree(tmp_path, {"repo/a.py": "a\n", "repo/sub/x.py": "inside\n", "outside/x.py": "OUTSIDE\n"})
    repo = tmp_path / "repo"

    def swapping_filter(path):
        if path.endswith("sub") and not os.path.islink(path):
            os.rename(path, repo / "moved")
            os.symlink(tmp_path / "outside", path)
        return not path.endswith("moved")
    docs = FileLoader([FileSource(str(repo), rel_root=str(repo), file_filter=swapping_filter)]).load()
    assert [d.metadata["filepath"] for d in docs] == ["a.py"]
