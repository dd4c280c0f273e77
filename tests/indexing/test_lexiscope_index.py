"""The code index: filtered copy of a repository, real indexer and searcher runs."""

import logging
import os
import shutil

import pytest

from support.spycommand import SpyCommand
from support.trees import write_tree
from chat.ask_codebase.indexing import lexiscope
from chat.ask_codebase.indexing.lexiscope import CodeIndex, copy_source
from chat.ask_codebase.indexing.loader.file import FileSource, simple_file_filter

LOGGER = "chat.ask_codebase.indexing.lexiscope"

REPO = {
    "pkg/a.py": "def alpha():\n    return beta()\n\n\ndef beta():\n    return -1\n",
    "pkg/b.py": "BETA = 'Beta'\n",
    "pkg/notes.bin": "beta\n",
    "node_modules/dep/index.js": "beta()\n",
    "README.md": "# beta: the second letter\n",
}


@pytest.fixture
def repo(tmp_path):
    return str(write_tree(tmp_path / "repo", REPO))


@pytest.fixture
def index(repo):
    return CodeIndex.from_repo(repo)


def listing(root):
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            out.append(os.path.relpath(os.path.join(dirpath, name), root))
    return sorted(out)


# --------------------------------------------------------------------------
# copy_source
# --------------------------------------------------------------------------

def test_copy_source_leaves_out_what_the_filter_rejects(tmp_path):
    src = write_tree(tmp_path / "src", {"keep/a.py": "a", "keep/skip.txt": "s", "gone/b.py": "b"})
    seen = []

    def keep(path):
        seen.append(path)
        return not (path.endswith("gone") or path.endswith(".txt"))

    copy_source(str(src), str(tmp_path / "dst"), keep)
    assert listing(tmp_path / "dst") == ["keep/a.py"]
    # joined paths, and a rejected directory is never entered
    assert os.path.join(str(src), "keep", "a.py") in seen
    assert not any(p.startswith(os.path.join(str(src), "gone") + os.sep) for p in seen)


def test_copy_source_follows_links_inside_the_repository(tmp_path):
    src = write_tree(tmp_path / "src", {"real/a.py": "A", "b.py": "B"})
    os.symlink("real", src / "alias")
    os.symlink("b.py", src / "c.py")
    copy_source(str(src), str(tmp_path / "dst"), lambda p: True)
    assert listing(tmp_path / "dst") == ["alias/a.py", "b.py", "c.py", "real/a.py"]
    assert not os.path.islink(tmp_path / "dst" / "c.py")
    assert (tmp_path / "dst" / "c.py").read_text() == "B"


def test_copy_source_does_not_follow_links_out_of_the_repository(tmp_path):
    secret = write_tree(tmp_path / "home", {".ssh/id_rsa": "KEY", "notes.txt": "private"})
    src = write_tree(tmp_path / "src", {"a.py": "A"})
    os.symlink(secret / ".ssh", src / "keys")
    os.symlink(secret / "notes.txt", src / "notes.txt")
    os.symlink("../home/notes.txt", src / "relative.txt")
    copy_source(str(src), str(tmp_path / "dst"), lambda p: True)
    assert listing(tmp_path / "dst") == ["a.py"]


def test_copy_source_sibling_links_to_one_directory_are_each_copied(tmp_path):
    # each link is a path of its own, whatever order the directory lists them in
    src = write_tree(tmp_path / "src", {"lib/a.py": "A"})
    for name in ("aaa", "mmm", "zzz"):
        os.symlink("lib", src / name)
    copy_source(str(src), str(tmp_path / "dst"), lambda p: True)
    assert listing(tmp_path / "dst") == ["aaa/a.py", "lib/a.py", "mmm/a.py", "zzz/a.py"]


@pytest.mark.parametrize("links", [
    {"sub/up": ".."},                       # back to the top
    {"sub/self": "."},                      # to its own directory
    {"x/to_y": "../y", "y/to_x": "../x"},   # two directories pointing at each other
])
def test_copy_source_link_loops_are_copied_once(tmp_path, links):
    src = write_tree(tmp_path / "src", {"a.py": "A", "sub/s.py": "S", "x/x.py": "X", "y/y.py": "Y"})
    for link, target in links.items():
        os.symlink(target, src / link)
    copy_source(str(src), str(tmp_path / "dst"), lambda p: True)
    files = listing(tmp_path / "dst")
    # every file at most once per path through distinct real directories
    assert max(f.count("/") for f in files) <= 2
    assert {"a.py", "sub/s.py", "x/x.py", "y/y.py"} <= set(files)


@pytest.mark.parametrize("target", [".lexiscope", os.path.join(".lexiscope", "src"), "."])
def test_link_into_the_index_directory_is_not_copied_into_itself(tmp_path, caplog, target):
    root = write_tree(tmp_path / "repo", {"a.py": "needle = 1\n"})
    os.symlink(target, root / "alias")
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        ix = CodeIndex.from_repo(str(root), file_filter=lambda p: True)
    assert [r for r in caplog.records if r.name == LOGGER] == []
    assert listing(ix._index_src) == ["a.py"]
    assert ix.search("needle") == {"a.py": [1]}


@pytest.mark.parametrize("case", ["existing_target", "missing_source", "filter_raises"])
def test_copy_source_logs_errors_and_keeps_what_was_copied(tmp_path, caplog, case):
    src = write_tree(tmp_path / "src", {"a.py": "A", "z/deep/c.py": "C"})
    dst = tmp_path / "dst"
    filt = lambda p: True  # noqa: E731
    if case == "existing_target":
        dst.mkdir()
    elif case == "missing_source":
        src = tmp_path / "nowhere"
    else:
        def filt(path):
            if path.endswith("c.py"):
                raise RuntimeError("filter broke")
            return True
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert copy_source(str(src), str(dst), filt) is None
    records = [r for r in caplog.records if r.name == LOGGER]
    assert len(records) == 1
    assert records[0].getMessage().startswith("copy repo to tmp dir with errors: ")
    if case == "filter_raises":
        assert "filter broke" in records[0].getMessage()
        assert (dst / "z").is_dir()  # made before the filter failed below it


# --------------------------------------------------------------------------
# Indexing
# --------------------------------------------------------------------------

def test_construction_builds_the_index_directory(index, repo):
    work = os.path.join(repo, ".lexiscope")
    assert index.working_dir == work
    assert index._index_file == os.path.join(work, ".csindex")
    assert index._index_src == os.path.join(work, "src")
    with open(os.path.join(work, ".gitignore")) as f:
        assert f.read() == "*\n"
    assert os.path.isfile(index._index_file)
    # no working directory inside the copy, no rejected directory, no non-source file
    assert listing(index._index_src) == ["README.md", "pkg/a.py", "pkg/b.py"]


def test_git_directory_is_not_copied(make_git_repo):
    root = make_git_repo({"m.py": "x = 1\n"})
    ix = CodeIndex.from_repo(str(root))
    assert listing(ix._index_src) == ["m.py"]


def test_programs_and_their_environment(index, monkeypatch):
    monkeypatch.setenv("LATE_VARIABLE", "1")
    for command, path in [(index._indexer, lexiscope.CINDEX_CMD_PATH),
                          (index._searcher, lexiscope.CSEARCH_CMD_PATH)]:
        assert command._path == path
        assert command._env["CSEARCHINDEX"] == index._index_file
        assert "LATE_VARIABLE" not in command._env
    spy = SpyCommand(index._indexer)
    index._indexer = spy
    assert index.index() is True
    assert spy.calls == [[index._index_src]]


def test_existing_index_file_is_taken_without_running_a_program(index, repo, monkeypatch):
    stamp = os.path.getmtime(index._index_file)
    monkeypatch.setattr(lexiscope, "CINDEX_CMD_PATH", "/nonexistent/cindex")
    again = CodeIndex.from_repo(repo)
    assert os.path.getmtime(again._index_file) == stamp
    assert again._indexer._path == "/nonexistent/cindex"


@pytest.mark.parametrize("built_as, opened_as", [
    ("repo", "repo"),
    ("relative", "repo"),          # the indexer keeps the absolute path
    ("linked", "repo"),            # through a link to the parent directory
    ("odd", "odd"),                # a repository name that is not UTF-8
    ("newline", "newline"),        # one that holds a line feed
])
def test_sound_index_is_checked_once_and_reused(tmp_path, monkeypatch, built_as, opened_as):
    write_tree(tmp_path / "repo", REPO)
    paths = {"repo": str(tmp_path / "repo"), "relative": "repo",
             "linked": str(tmp_path / "link" / "repo"),
             "odd": os.path.join(str(tmp_path), os.fsdecode(b"r\xe9po")),
             "newline": str(tmp_path / "re\npo")}
    os.symlink(tmp_path, tmp_path / "link")
    if built_as in ("odd", "newline"):
        os.rename(tmp_path / "repo", paths[built_as])
    monkeypatch.chdir(tmp_path)
    built = CodeIndex.from_repo(paths[built_as])
    with open(built._index_file, "rb") as f:
        content = f.read()
    stamp = os.path.getmtime(built._index_file)
    inode = os.stat(built._index_file).st_ino
    builder_spy = built._indexer = SpyCommand(built._indexer)
    again = CodeIndex.from_repo(paths[opened_as])
    spy = again._indexer = SpyCommand(again._indexer)
    for ix in (built, again, built, again):
        assert ix.search("alpha") == {A: [1]}
        assert ix.search("BETA") == {B: [1]}
    assert builder_spy.calls == []   # its own finished build
    assert spy.calls == [["-list"]]  # looked at once, never indexed again
    assert os.path.getmtime(again._index_file) == stamp
    assert os.stat(again._index_file).st_ino == inode
    with open(again._index_file, "rb") as f:
        assert f.read() == content


def test_index_rebuilds_from_the_current_repository(index, repo):
    os.remove(os.path.join(repo, "pkg", "b.py"))
    write_tree(repo, {"pkg/c.py": "gamma = 3\n"})
    assert index.index() is True
    assert listing(index._index_src) == ["README.md", "pkg/a.py", "pkg/c.py"]
    assert index.search("gamma") == {os.path.join("pkg", "c.py"): [1]}
    assert index.search("BETA") == {}


def test_failed_indexer_gives_false_and_keeps_the_copy(repo, monkeypatch, caplog):
    monkeypatch.setattr(lexiscope, "CINDEX_CMD_PATH", shutil.which("false"))
    with caplog.at_level(logging.ERROR):
        ix = CodeIndex.from_repo(repo)  # the failed run at construction is dropped
        assert ix.index() is False
    # each failed run logged by the runner: its error, then its standard error
    assert [r.name for r in caplog.records] == ["chat.util.procrunner"] * 4
    assert os.path.isfile(os.path.join(ix.working_dir, ".gitignore"))
    assert listing(ix._index_src) == ["README.md", "pkg/a.py", "pkg/b.py"]
    assert not os.path.exists(ix._index_file)


def test_subclass_settings_are_read_through_the_object(repo):
    class Other(CodeIndex):
        working_dir_ = ".other"
        index_file_ = "idx"

    ix = Other.from_repo(repo)
    assert type(ix) is Other
    assert ix.working_dir == os.path.join(repo, ".other")
    assert os.path.isfile(os.path.join(repo, ".other", "idx"))
    assert ix.search("gamma|alpha") == {os.path.join("pkg", "a.py"): [1]}


def test_from_repo_defaults_for_falsy_arguments(repo):
    ix = CodeIndex.from_repo(repo, ref_maker="", file_filter=0)
    path, rel_root, ref_maker, file_filter = ix.source
    assert path == rel_root == repo
    assert ref_maker("pkg/a.py") == os.path.join(repo, "pkg/a.py")
    assert file_filter is simple_file_filter


def test_from_repo_keeps_given_callables(repo):
    ix = CodeIndex.from_repo(repo, ref_maker=str.upper, file_filter=lambda p: not p.endswith("b.py"))
    assert ix.source.ref_maker is str.upper
    assert listing(ix._index_src) == ["README.md", "node_modules/dep/index.js", "pkg/a.py", "pkg/notes.bin"]


# --------------------------------------------------------------------------
# Searching
# --------------------------------------------------------------------------

A = os.path.join("pkg", "a.py")
B = os.path.join("pkg", "b.py")


@pytest.mark.parametrize("kwargs, expected", [
    (dict(regex="beta"), {"README.md": [1], A: [2, 5]}),
    (dict(regex="beta", ignore_case=True), {"README.md": [1], A: [2, 5], B: [1]}),
    (dict(regex="beta", fileregex=r"\.py$", ignore_case=True), {A: [2, 5], B: [1]}),
    (dict(regex="beta", fileregex=""), {"README.md": [1], A: [2, 5]}),
    (dict(regex="nothing here"), {}),
])
def test_search_results(index, kwargs, expected):
    got = index.search(**kwargs)
    assert type(got) is dict
    assert got == expected
    assert list(got) == list(expected)  # files in the order the searcher printed them


@pytest.mark.parametrize("kwargs, argv", [
    (dict(regex="x", fileregex="f", ignore_case=True), ["-i", "-f", "f", "-n", "x"]),
    (dict(regex="x", fileregex=None, ignore_case=True), ["-i", "-n", "x"]),
    (dict(regex="x", fileregex="", ignore_case=False), ["-n", "x"]),
    (dict(regex="-1", fileregex="-f"), ["-f", "-f", "-n", "--", "-1"]),
])
def test_search_command_line(index, kwargs, argv):
    spy = SpyCommand(index._searcher)
    index._searcher = spy
    index.search(**kwargs)
    assert spy.calls == [argv]


def test_pattern_with_a_leading_dash_is_searched_not_taken_as_option(index, caplog):
    with caplog.at_level(logging.ERROR):
        assert index.search("-1") == {A: [6]}
    assert not caplog.records


def test_repeated_lines_and_colons_in_line_text(tmp_path):
    root = write_tree(tmp_path / "r", {"m.py": "x = 1\ny = 2\nd = {'k': 1}\nk = 'k'\n"})
    ix = CodeIndex.from_repo(str(root))
    assert ix.search("k") == {"m.py": [3, 4]}
    assert ix.search("'k'") == {"m.py": [3, 4]}


@pytest.mark.parametrize("names", [
    ["we:ird.py"],
    ["a:1:b.py"],
    ["a", "a:1:b.py"],       # the shorter name exists too
    ["dir:2:/x.py"],
])
def test_file_names_with_colons(tmp_path, names):
    files = {name: "needle = 0\n" for name in names}
    files["plain.py"] = "pass\n"
    root = write_tree(tmp_path / "r", files)
    ix = CodeIndex.from_repo(str(root), file_filter=lambda p: True)
    got = ix.search("needle")
    assert got == {os.path.normpath(n): [1] for n in names}


@pytest.mark.parametrize("name", [
    "x:1:y",
    "line\nfeed",          # the searcher's lines are no longer one hit each
    "x:1:\n2:y\n",         # both at once, with what looks like a hit after the feed
])
def test_repository_path_with_colons_or_line_feeds(tmp_path, name):
    root = write_tree(tmp_path / name, {"m.py": "needle\n"})
    ix = CodeIndex.from_repo(str(root))
    assert ix.search("needle") == {"m.py": [1]}
    (doc,) = ix.as_retriever().get_relevant_documents("`needle`")
    assert doc.metadata["filepath"] == "m.py"


def test_relative_repository_path(tmp_path, monkeypatch):
    write_tree(tmp_path / "a:1:b", {"m.py": "needle\n", "n:2:.py": "needle\n"})
    monkeypatch.chdir(tmp_path)
    ix = CodeIndex.from_repo("a:1:b")
    assert ix._index_src == os.path.join("a:1:b", ".lexiscope", "src")
    assert ix.search("needle") == {"m.py": [1], "n:2:.py": [1]}


def test_failing_searcher_gives_empty_map_and_logs(index, caplog):
    with caplog.at_level(logging.ERROR, logger="chat.util.procrunner"):
        assert index.search("(unclosed") == {}
    assert len(caplog.records) == 2


@pytest.mark.parametrize("program, n_records", [("true", 0), ("false", 2)])
def test_silent_searcher_gives_empty_map(repo, monkeypatch, caplog, program, n_records):
    monkeypatch.setattr(lexiscope, "CSEARCH_CMD_PATH", shutil.which(program))
    ix = CodeIndex.from_repo(repo)
    with caplog.at_level(logging.ERROR):
        assert ix.search("beta") == {}
    assert len(caplog.records) == n_records


@pytest.mark.parametrize("call, argname", [
    (lambda ix: ix.search(None), "regex"),
    (lambda ix: ix.search(b"beta"), "regex"),
    (lambda ix: ix.search("beta", fileregex=1), "fileregex"),
    (lambda ix: ix.search("beta", timeout=True), "timeout"),
    (lambda ix: ix.search("beta", timeout=1.5), "timeout"),
    (lambda ix: ix.index(timeout="1"), "timeout"),
    (lambda ix: CodeIndex.from_repo(None), "repo_path"),
])
def test_argument_types(index, call, argname):
    with pytest.raises(TypeError, match=argname):
        call(index)


def test_timeout_is_handed_to_the_programs(index):
    assert index.index(timeout=60) is True
    assert index.search("alpha", timeout=60) == {A: [1]}


def test_missing_source_directory_raises(tmp_path):
    with pytest.raises(FileNotFoundError):
        CodeIndex(FileSource(str(tmp_path / "absent"), file_filter=simple_file_filter))
