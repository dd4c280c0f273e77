"""Diff patches between two revisions, in two-dot and three-dot mode."""

import gc
import os
import subprocess
import sys

import git as gitpython
import pytest

from chat.ask_codebase.tools.stagedelta import get_stagedelta
from support.trees import git


@pytest.fixture
def diverged(make_git_repo):
    """main and feature branch off `base`; each changes its own file."""
    root = make_git_repo({"shared.txt": "one\ntwo\n", "a.txt": "a\n", "b.txt": "b\n"})
    git(root, "tag", "base")
    git(root, "checkout", "-q", "-b", "feature")
    (root / "b.txt").write_text("b changed on feature\n")
    git(root, "commit", "-qam", "feature change")
    git(root, "checkout", "-q", "main")
    (root / "a.txt").write_text("a changed on main\n")
    git(root, "commit", "-qam", "main change")
    return root


def cli_diff(root, *revs):
    return git(root, "diff", *revs)


class TestModes:
    def test_two_dot_shows_both_sides(self, diverged):
        out = get_stagedelta(str(diverged), "main", "feature")
        assert out == cli_diff(diverged, "main", "feature").rstrip("\n")
        assert "+b changed on feature" in out
        # main's own change shows reversed
        assert "-a changed on main" in out and "+a" in out

    def test_three_dot_shows_only_second_side(self, diverged):
        out = get_stagedelta(str(diverged), "main", "feature", "...")
        assert out == cli_diff(diverged, "base", "feature").rstrip("\n")
        assert "b changed on feature" in out
        assert "a.txt" not in out

    def test_mode_by_keyword_and_default(self, diverged):
        assert get_stagedelta(repo_path=str(diverged), ref1="main", ref2="feature",
                              mode="..") == get_stagedelta(str(diverged), "main", "feature")

    @pytest.mark.parametrize("mode", ["..", "..."])
    @pytest.mark.parametrize("ref2", ["main", "HEAD"])
    def test_same_commit_gives_empty_text(self, diverged, mode, ref2):
        assert get_stagedelta(str(diverged), "main", ref2, mode) == ""

    @pytest.mark.parametrize("ref1,ref2", [("HEAD~1", "HEAD"), ("base", "main")])
    def test_revision_forms(self, diverged, ref1, ref2):
        sha = git(diverged, "rev-parse", "--short", "base").strip()
        assert get_stagedelta(str(diverged), ref1, ref2) == cli_diff(diverged, ref1, ref2).rstrip("\n")
        assert get_stagedelta(str(diverged), sha, "main") == cli_diff(diverged, sha, "main").rstrip("\n")


class TestErrors:
    @pytest.mark.parametrize("mode,message", [
        ("x", "Invalid mode: x"), (None, "Invalid mode: None"), ("none-such", "Invalid mode: none-such"),
        (2, "Invalid mode: 2"), ("....", "Invalid mode: ...."),
        # the message carries the value's whole text form, whatever it holds
        ("a\0b", "Invalid mode: a\0b"), ("\udcff", "Invalid mode: \udcff"),
    ])
    def test_invalid_mode(self, diverged, mode, message):
        with pytest.raises(ValueError) as exc:
            get_stagedelta(str(diverged), "main", "feature", mode)
        assert str(exc.value) == message

    def test_invalid_mode_message_is_the_text_form(self, diverged):
        class Odd:
            def __str__(self):
                return "odd\udcff"
        with pytest.raises(ValueError) as exc:
            get_stagedelta(str(diverged), "main", "feature", Odd())
        assert exc.value.args == ("Invalid mode: odd\udcff",)

    def test_unknown_revision_reported_before_mode(self, diverged):
        with pytest.raises(gitpython.BadName):
            get_stagedelta(str(diverged), "no-such-ref", "main", "x")

    @pytest.mark.parametrize("args,name", [
        ((None, "a", "b"), "repo_path"), (("r", 1, "b"), "ref1"), (("r", "a", None), "ref2"),
        ((b"r", "a", "b"), "repo_path"),
    ])
    def test_argument_types_checked_before_opening(self, tmp_path, args, name):
        # the repository path does not exist: the type error must come first
        with pytest.raises(TypeError, match=name):
            get_stagedelta(*args)

    @pytest.mark.parametrize("args", [("r", "a"), ("r", "a", "b", "..", "extra")])
    def test_argument_count(self, args):
        with pytest.raises(TypeError):
            get_stagedelta(*args)

    def test_not_a_repository(self, tmp_path):
        with pytest.raises(gitpython.InvalidGitRepositoryError):
            get_stagedelta(str(tmp_path), "main", "main")

    def test_unrelated_histories_in_three_dot_mode(self, make_git_repo):
        root = make_git_repo({"a.txt": "a\n"})
        git(root, "checkout", "-q", "--orphan", "other")
        git(root, "rm", "-rqf", ".")
        (root / "z.txt").write_text("z\n")
        git(root, "add", "z.txt")
        git(root, "commit", "-qm", "orphan")
        assert "+z" in get_stagedelta(str(root), "main", "other")
        with pytest.raises(IndexError):
            get_stagedelta(str(root), "main", "other", "...")


def child_git_processes():
    """Command lines of this process's live children that run git."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        fields = stat.rsplit(")", 1)[1].split()
        if int(fields[1]) == os.getpid() and fields[0] != "Z" and argv[0].endswith(b"git"):
            found.append(argv)
    return found


@pytest.mark.parametrize("ref2,mode", [("feature", ".."), ("feature", "..."), ("no-such-ref", ".."),
                                       ("feature", "x")])
@pytest.mark.skipif(not os.path.isdir("/proc"), reason="needs /proc to list child processes")
def test_no_git_process_outlives_the_call(diverged, ref2, mode):
    gc.collect()
    gc.disable()  # the library's own cycles must not be what ends its helpers
    try:
        try:
            get_stagedelta(str(diverged), "main", ref2, mode)
        except (gitpython.BadName, ValueError):
            pass
        assert child_git_processes() == []
    finally:
        gc.enable()


class FakeGit:
    """Stands in for GitPython: records what reaches the diff command."""

    def __init__(self, diff_result):
        self.calls = []
        fake = self

        class Repo:
            def __init__(self, path):
                self.git = self

            def commit(self, ref):
                return "commit:" + ref

            def merge_base(self, a, b):
                return ["base:" + a + "," + b]

            def diff(self, *args):
                fake.calls.append(args)
                return diff_result

            def close(self):
                fake.calls.append("close")

        self.Repo = Repo


@pytest.mark.parametrize("mode,base", [("..", "commit:a"), ("...", "base:commit:a,commit:b")])
def test_library_looked_up_at_call_time(monkeypatch, mode, base):
    from chat.ask_codebase.tools import stagedelta as mod
    fake = FakeGit("patch")
    monkeypatch.setattr(mod, "git", fake)
    assert get_stagedelta("r", "a", "b", mode) == "patch"
    assert fake.calls == [(base, "commit:b"), "close"]


@pytest.mark.parametrize("result", [b"patch", 1, ["patch"]])
def test_result_must_be_text(monkeypatch, result):
    from chat.ask_codebase.tools import stagedelta as mod
    monkeypatch.setattr(mod, "git", FakeGit(result))
    with pytest.raises(TypeError, match="return value"):
        get_stagedelta("r", "a", "b")


def test_documentation_describes_the_revisions():
    doc = get_stagedelta.__doc__
    assert "ref1 (str): The first reference (e.g., old commit hash) involved in the diff.\n" in doc
    assert "ref2 (str): The second reference (e.g., new commit hash) involved in the diff.\n" in doc


@pytest.mark.parametrize("ref", ["--output=OUT", "-p", "--no-index"])
def test_reference_never_acts_as_an_option(diverged, ref):
    with pytest.raises(Exception):
        get_stagedelta(str(diverged), ref, "main")
    with pytest.raises(Exception):
        get_stagedelta(str(diverged), "main", ref, "...")
    assert not (diverged / "OUT").exists()
    assert not list(diverged.parent.glob("OUT"))


@pytest.fixture
def path_without_git(tmp_path):
    """A PATH holding only this interpreter, so no git can be found on it."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    os.symlink(sys.executable, bindir / "python")
    return str(bindir)


@pytest.mark.parametrize("call, error, text", [
    # the library's own account of the missing executable
    ("get_stagedelta('.', 'main', 'HEAD')", "ImportError", "Bad git executable"),
    # argument checks still come first
    ("get_stagedelta('.', 'main', None)", "TypeError", "ref2"),
])
def test_import_without_git_and_the_call_fails_clearly(path_without_git, call, error, text):
    env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_PYTHON")}
    env["PATH"] = path_without_git
    code = (
        "from chat.ask_codebase.tools.stagedelta import get_stagedelta\n"
        "print('imported')\n"
        f"try:\n    {call}\n"
        "except Exception as e:\n    print(type(e).__name__)\n    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[:2] == ["imported", error]
    assert text in out.stdout
