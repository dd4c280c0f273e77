"""The code index and its retriever over repositories that ship their own index
directory, have been moved, or hold bytes that are not UTF-8."""

import json
import logging
import os
import shutil
import subprocess
import sys

import pytest

from support.child import run_python_json
from support.spycommand import SpyCommand
from support.trees import deep_chain, remove_tree, write_tree
from chat.ask_codebase.indexing import lexiscope
from chat.ask_codebase.indexing.lexiscope import CodeIndex

LOGGER = "chat.ask_codebase.indexing.lexiscope"


def build_index(index_file, directory):
    """Runs the real indexer over `directory` into `index_file` and marks the
    build finished beside it, as a repository could ship it."""
    os.makedirs(os.path.dirname(index_file), exist_ok=True)
    env = dict(os.environ, CSEARCHINDEX=str(index_file))
    subprocess.run([lexiscope.CINDEX_CMD_PATH, str(directory)], env=env, check=True, capture_output=True)
    with open(os.path.join(os.path.dirname(index_file), ".built"), "w") as f:
        f.write("shipped\n")


def warnings_naming(caplog, text):
    return [r for r in caplog.records
            if r.name == LOGGER and r.levelno == logging.WARNING and text in r.getMessage()]


# --------------------------------------------------------------------------
# Nothing outside the repository is searched or read
# --------------------------------------------------------------------------

def copy_entry_replaced_by_link_out(tmp_path):
    files = {"z.py": "root = 'in the repository'\n"}
    repo = write_tree(tmp_path / "repo", files)
    src = write_tree(repo / ".lexiscope" / "src", dict(files, **{"y.py": "root = 0\n"}))
    build_index(repo / ".lexiscope" / ".csindex", src)
    os.remove(src / "y.py")
    os.symlink(tmp_path / "secret" / "passwd.py", src / "y.py")
    return repo, "y.py"


@pytest.mark.parametrize("make, expected", [
    (copy_entry_replaced_by_link_out, {"z.py": [1]}),
])
def test_hits_outside_the_index_copy_are_dropped(tmp_path, caplog, make, expected):
    write_tree(tmp_path / "secret", {"passwd.py": "root = 'secret'\n"})
    repo, dropped = make(tmp_path)
    index_file = repo / ".lexiscope" / ".csindex"
    stamp = os.path.getmtime(index_file)
    ix = CodeIndex.from_repo(str(repo))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert ix.search("root") == expected
        docs = ix.as_retriever().get_relevant_documents("`root`")
    if dropped:
        assert warnings_naming(caplog, dropped)
    assert all("secret" not in d.page_content for d in docs)
    assert len(docs) == len(expected)
    assert os.path.getmtime(index_file) == stamp  # the index was taken as found


@pytest.mark.parametrize("target, read", [
    (os.path.join("..", "secret", "passwd.py"), False),   # a link out of the repository
    (os.path.join("inner", "x.py"), True),                 # a link that stays inside
])
def test_retriever_reads_only_inside_the_repository(tmp_path, caplog, target, read):
    """The copy holds a plain file where the repository has a link."""
    write_tree(tmp_path / "secret", {"passwd.py": "root = 'secret'\n"})
    repo = write_tree(tmp_path / "repo", {"z.py": "root = 'in the repository'\n",
                                          "inner/x.py": "root = 'inner'\n"})
    src = write_tree(repo / ".lexiscope" / "src", {"z.py": "root = 'in the repository'\n",
                                                   "x.py": "root = 'copy'\n"})
    build_index(repo / ".lexiscope" / ".csindex", src)
    os.symlink(target, repo / "x.py")
    ix = CodeIndex.from_repo(str(repo))
    assert ix.search("root") == {"x.py": [1], "z.py": [1]}
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        docs = ix.as_retriever().get_relevant_documents("`root`")
    texts = sorted(d.page_content for d in docs)
    if read:
        assert texts == ["root = 'in the repository'", "root = 'inner'"]
        assert not warnings_naming(caplog, "x.py")
    else:
        assert texts == ["root = 'in the repository'"]
        assert warnings_naming(caplog, "x.py")


# --------------------------------------------------------------------------
# An index not built over this repository's copy is rebuilt before searching
# --------------------------------------------------------------------------

REPO_FILES = {"z.py": "root = 'in the repository'\n"}


def moved_repository(tmp_path):
    old = write_tree(tmp_path / "old" / "repo", REPO_FILES)
    CodeIndex.from_repo(str(old))
    shutil.move(str(old), str(tmp_path / "new" / "repo"))
    return tmp_path / "new" / "repo"


def copied_repository(tmp_path):
    # the old place still holds its index and files
    old = write_tree(tmp_path / "old" / "repo", REPO_FILES)
    CodeIndex.from_repo(str(old))
    shutil.copytree(old, tmp_path / "new" / "repo", symlinks=True)
    return tmp_path / "new" / "repo"


def shipped_index_over_outside_directory(tmp_path):
    repo = write_tree(tmp_path / "repo", REPO_FILES)
    build_index(repo / ".lexiscope" / ".csindex", tmp_path / "secret")
    return repo


def shipped_index_over_this_copy_and_outside(tmp_path):
    repo = write_tree(tmp_path / "repo", REPO_FILES)
    src = write_tree(repo / ".lexiscope" / "src", REPO_FILES)
    build_index(repo / ".lexiscope" / ".csindex", src)
    build_index(repo / ".lexiscope" / ".csindex", tmp_path / "secret")
    return repo


def working_directory_linked_out(tmp_path):
    repo = write_tree(tmp_path / "repo", REPO_FILES)
    build_index(tmp_path / "elsewhere" / ".csindex", tmp_path / "secret")
    os.symlink(tmp_path / "elsewhere", repo / ".lexiscope")
    return repo


def copy_directory_linked_out(tmp_path):
    # the index names the copy's own path, which leads outside
    repo = write_tree(tmp_path / "repo", REPO_FILES)
    (repo / ".lexiscope").mkdir()
    os.symlink(tmp_path / "secret", repo / ".lexiscope" / "src")
    build_index(repo / ".lexiscope" / ".csindex", repo / ".lexiscope" / "src")
    return repo


def unreadable_index_file(tmp_path):
    repo = write_tree(tmp_path / "repo", REPO_FILES)
    write_tree(repo / ".lexiscope", {".csindex": b"not an index\n"})
    return repo


def outside_listing(tmp_path, repo):
    return sorted((str(p.relative_to(tmp_path)), p.read_bytes()) for p in tmp_path.rglob("*")
                  if p.is_file() and not p.is_relative_to(repo))


@pytest.mark.parametrize("make", [
    moved_repository,
    copied_repository,
    shipped_index_over_outside_directory,
    shipped_index_over_this_copy_and_outside,
    working_directory_linked_out,
    copy_directory_linked_out,
    unreadable_index_file,
])
def test_index_not_built_over_this_copy_is_rebuilt_once(tmp_path, caplog, make):
    write_tree(tmp_path / "secret", {"passwd.py": "root = 'secret'\n"})
    repo = make(tmp_path)
    outside = outside_listing(tmp_path, repo)
    ix = CodeIndex.from_repo(str(repo))
    spy = ix._indexer = SpyCommand(ix._indexer)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert ix.search("root") == {"z.py": [1]}
        assert ix.search("root") == {"z.py": [1]}
        docs = ix.as_retriever().get_relevant_documents("`root`")
    assert [d.page_content for d in docs] == ["root = 'in the repository'"]
    assert warnings_naming(caplog, "rebuilt")
    # checked once for this object, indexed once, over this copy
    assert [c for c in spy.calls if c != ["-list"]] == [[ix._index_src]]
    assert len(spy.calls) <= 2
    assert not os.path.islink(ix.working_dir) and not os.path.islink(ix._index_src)
    assert sorted(os.listdir(ix._index_src)) == ["z.py"]
    # nothing outside was removed or rewritten
    assert outside_listing(tmp_path, repo) == outside


def test_copied_repositories_answer_each_for_itself(tmp_path):
    old = write_tree(tmp_path / "old", REPO_FILES)
    CodeIndex.from_repo(str(old))
    stamp = os.path.getmtime(old / ".lexiscope" / ".csindex")
    new = tmp_path / "new"
    shutil.copytree(old, new, symlinks=True)
    write_tree(new, {"y.py": "root = 'only in the copy'\n"})
    write_tree(old, {"x.py": "root = 'only in the original'\n"})  # not indexed yet
    in_new = CodeIndex.from_repo(str(new))
    in_old = CodeIndex.from_repo(str(old))
    assert in_new.search("root") == {"y.py": [1], "z.py": [1]}
    assert in_old.search("root") == {"z.py": [1]}  # its own index, taken as found
    assert os.path.getmtime(old / ".lexiscope" / ".csindex") == stamp
    texts = sorted(d.page_content for d in in_new.as_retriever().get_relevant_documents("`root`"))
    assert texts == ["root = 'in the repository'", "root = 'only in the copy'"]


def test_regular_file_in_place_of_the_working_directory_is_left_alone(tmp_path):
    repo = write_tree(tmp_path / "repo", dict(REPO_FILES, **{".lexiscope": "the user's own\n"}))
    with pytest.raises(NotADirectoryError):
        CodeIndex.from_repo(str(repo))
    assert (repo / ".lexiscope").read_text() == "the user's own\n"


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_index_file_that_is_a_pipe_is_rebuilt_without_opening_it(tmp_path):
    """The programs would block opening the pipe: run in a child with a
    time-out so that a fault fails the test instead of hanging the suite."""
    repo = write_tree(tmp_path / "repo", {"z.py": "root = 1\n"})
    (repo / ".lexiscope").mkdir()
    os.mkfifo(repo / ".lexiscope" / ".csindex")
    out = subprocess.run([sys.executable, "-c", RETRIEVE_IN_CHILD, str(repo)],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == ["root = 1"]
    assert "rebuilt" in out.stderr
    assert os.path.isfile(repo / ".lexiscope" / ".csindex")


# --------------------------------------------------------------------------
# Bytes that are not UTF-8
# --------------------------------------------------------------------------

# a file name that is not UTF-8, as the host's os functions give it
ODD_NAME = os.fsdecode(b"t\xe9st_pi.py")


@pytest.fixture
def mixed_repo(tmp_path):
    root = tmp_path / "repo"
    # \xc1\xa9 is an overlong form: the indexer takes the file, the decoder does not
    write_tree(root, {"a.py": "Pi = 1\n", "b.py": b"x = 0\nPi = '\xc1\xa9'\ny = 1\n"})
    with open(os.path.join(os.fsencode(str(root)), b"t\xe9st_pi.py"), "wb") as f:
        f.write(b"Pi = 2\n")
    return root


def test_search_keeps_every_hit_when_a_line_is_not_utf8(mixed_repo):
    got = CodeIndex.from_repo(str(mixed_repo)).search("Pi")
    # the file name stays byte for byte what the file system holds
    assert sorted(got.items()) == sorted({"a.py": [1], "b.py": [2], ODD_NAME: [1]}.items())
    assert all(os.path.isfile(os.path.join(mixed_repo, p)) for p in got)


def test_retriever_reads_undecodable_files_as_the_loader_does(mixed_repo):
    docs = CodeIndex.from_repo(str(mixed_repo)).as_retriever().get_relevant_documents("`Pi`")
    by_name = {d.metadata["filepath"]: d.page_content for d in docs}
    assert by_name == {"a.py": "Pi = 1", "b.py": "x = 0\nPi = ''\ny = 1", ODD_NAME: "Pi = 2"}


RETRIEVE_IN_CHILD = """
import json, logging, sys
from chat.ask_codebase.indexing.lexiscope import CodeIndex
logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
docs = CodeIndex.from_repo(sys.argv[1]).as_retriever().get_relevant_documents("`root`")
print(json.dumps([d.page_content for d in docs]))
"""


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_retriever_passes_over_a_pipe_where_the_copy_has_a_file(tmp_path):
    """Opening the pipe would block: run in a child with a time-out so that
    a fault fails the test instead of hanging the suite."""
    repo = write_tree(tmp_path / "repo", {"z.py": "root = 1\n"})
    src = write_tree(repo / ".lexiscope" / "src", {"z.py": "root = 1\n", "p.py": "root = 2\n"})
    build_index(repo / ".lexiscope" / ".csindex", src)
    os.mkfifo(repo / "p.py")
    out = subprocess.run([sys.executable, "-c", RETRIEVE_IN_CHILD, str(repo)],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == ["root = 1"]
    assert "p.py" in out.stderr  # the warning names it


# --------------------------------------------------------------------------
# Very deep repositories, and the removal of an old index directory
# --------------------------------------------------------------------------

DEEP = """
import json, logging, os, sys
from chat.ask_codebase.indexing.lexiscope import CodeIndex
repo = sys.argv[1]
copy_errors = []
class Copy(logging.Handler):
    def emit(self, record):
        if record.getMessage().startswith("copy repo to tmp dir with errors: "):
            copy_errors.append(record)
logging.getLogger("chat.ask_codebase.indexing.lexiscope").addHandler(Copy())
ix = CodeIndex.from_repo(repo)
got = {"search": sorted(ix.search("hit")),
       "retriever": sorted(d.metadata["filepath"] for d in ix.as_retriever().get_relevant_documents("`hit`")),
       "marked": os.path.exists(os.path.join(repo, ".lexiscope", ".built"))}
ix.index()  # the old index directory, as deep, removed first
got["rebuilt"] = sorted(CodeIndex.from_repo(repo).search("hit"))
got["logged"] = bool(copy_errors)
print(json.dumps(got))
"""


@pytest.mark.parametrize("depth", [1200, 2100])
def test_deep_repository_is_indexed_down_to_the_path_length_limit(tmp_path, depth):
    """Past the interpreter's recursion limit, and past the path length
    limit, beyond which the copy can name nothing."""
    root = tmp_path / "repo"
    root.mkdir()
    try:
        files = deep_chain(root, depth, 100)
        limit = os.pathconf(root, "PC_PATH_MAX")
        # the copy's paths are longer by the index directory's
        kept = sorted(f for f in files if len(os.path.join(root, ".lexiscope", "src", f)) < limit)
        whole = kept == sorted(files)
        assert whole == (depth == 1200)
        got = run_python_json(DEEP, root, timeout=300)
    finally:
        remove_tree(root)
    assert got == {"search": kept, "retriever": kept, "rebuilt": kept, "marked": whole, "logged": not whole}


def test_rebuild_removes_links_in_the_index_directory_not_what_they_lead_to(tmp_path):
    outside = write_tree(tmp_path / "outside", {"o.py": "root = 'outside'\n", "deep/p.py": "p\n"})
    repo = write_tree(tmp_path / "repo", REPO_FILES)
    ix = CodeIndex.from_repo(str(repo))
    os.symlink(outside, repo / ".lexiscope" / "src" / "out")
    os.symlink(outside / "o.py", repo / ".lexiscope" / "o.py")
    assert ix.index() is True
    assert sorted(p.name for p in outside.rglob("*")) == ["deep", "o.py", "p.py"]
    assert ix.search("root") == {"z.py": [1]}


# Builds as root, then rebuilds as a plain user, who may remove nothing of
# the index directory.
REMOVAL_REFUSED = """
import atexit, json, os, shutil, sys, tempfile
from support.trees import write_tree
from chat.ask_codebase.indexing.lexiscope import CodeIndex
top = tempfile.mkdtemp()
atexit.register(shutil.rmtree, top, True)
os.chmod(top, 0o755)
repo = os.path.join(top, "repo")
write_tree(repo, {"z.py": "root = 1\\n"})
CodeIndex.from_repo(repo)
before = sorted(os.listdir(os.path.join(repo, ".lexiscope")))
ix = CodeIndex.from_repo(repo)
if os.geteuid() == 0:
    os.setegid(65534)
    os.seteuid(65534)
try:
    ix.index()
    got = {"raised": None}
except OSError as e:
    got = {"raised": type(e).__name__}
finally:
    if os.getuid() == 0:
        os.seteuid(0)
        os.setegid(0)
got["left"] = sorted(os.listdir(os.path.join(repo, ".lexiscope"))) == before
print(json.dumps(got))
"""


def test_rebuild_whose_removal_is_refused_raises():
    got = run_python_json(REMOVAL_REFUSED, timeout=60)
    if got["raised"] is None and os.geteuid() != 0:
        pytest.skip("the index directory is this user's own")
    assert got == {"raised": "PermissionError", "left": True}
