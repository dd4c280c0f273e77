"""The tree viewer and the directory-structure base the layout explainer builds on."""
from pathlib import Path

from chat.ask_codebase.assistants.directory_structure.base import DirectoryStructureBase
from chat.ask_codebase.tools.directory_viewer import ListViewer
from support.trees import write_tree


def test_viewer_depths_and_relative_paths(tmp_path):
    root = write_tree(tmp_path / "r", {"a/b/c.py": "", "a/d.py": "", "e.py": "", ".git/HEAD": ""})
    seen = []

    def criteria(path):
        seen.append(path)
        return True

    viewer = ListViewer(root_path=str(root), criteria=criteria)
    assert viewer.max_depth == 3
    assert {Path("a/b/c.py"), Path("a/d.py"), Path("e.py")} <= set(seen)
    assert all(isinstance(p, Path) and not p.is_absolute() for p in seen)
    assert viewer.visualize(depth=3) == "a/\n  b/\n    c.py\n  d.py\ne.py"
    assert viewer.visualize(depth=2) == "a/\n  b/\n  d.py\ne.py"
    assert viewer.visualize(depth=1) == "a/\ne.py"
    assert viewer.visualize(depth=0) == ""


def test_viewer_keeps_directories_leading_to_kept_files(tmp_path):
    root = write_tree(tmp_path / "r", {"a/b/c.py": "", "x/y.py": ""})
    viewer = ListViewer(root_path=root, criteria=lambda p: p == Path("a/b/c.py"))
    assert viewer.visualize(depth=viewer.max_depth) == "a/\n  b/\n    c.py"
    empty = ListViewer(root_path=root, criteria=lambda p: False)
    assert empty.max_depth == 0 and empty.visualize(depth=1) == ""


def test_repo_criteria_honour_ignore_rules(make_git_repo):
    root = make_git_repo({
        ".gitignore": "*.log\n", "src/.gitignore": "gen/\n", "src/a.py": "", "src/gen/x.py": "",
        "run.log": "", "new_untracked.py": "", ".env": "",
    }, commit=False)
    crit = DirectoryStructureBase(str(root)).mk_repo_criteria()
    assert crit(Path("src")) and crit(Path("src/a.py")) and crit(Path("new_untracked.py"))
    for path in ("run.log", "src/gen", "src/gen/x.py", ".env", ".git", "src/.gitignore"):
        assert not crit(Path(path)), path


def test_repo_criteria_outside_a_working_copy(tmp_path):
    crit = DirectoryStructureBase(str(tmp_path), client="c", chat_language="de").mk_repo_criteria()
    assert crit(Path("a.py")) and not crit(Path(".cache/x"))


def test_base_keeps_what_it_was_given():
    base = DirectoryStructureBase("/r", client="c", chat_language="de")
    assert (base.root_path, base._client, base.chat_language) == ("/r", "c", "de")
