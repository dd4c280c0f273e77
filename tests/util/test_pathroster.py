import inspect
import os
import subprocess
import sys

import pytest

from chat.ask_codebase.tools import pathroster

from chat.ask_codebase.tools.pathroster import (check_file_exists, remove_duplicates,
                                                resolve_relative_path, verify_file_list)


@pytest.fixture
def root(tmp_path):
    (tmp_path / "src").mkdir()
    for name in ("a.py", "b.py", "src/a.py"):
        (tmp_path / name).write_text("x\n")
    return tmp_path


class TestRemoveDuplicates:
    @pytest.mark.parametrize("items,expected", [
        (["a", "b", "a", "c", "b"], ["a", "b", "c"]),
        ([], []),
        ([1, "1", 1], [1, "1"]),
    ])
    def test_first_occurrence_in_order(self, items, expected):
        before = list(items)
        assert remove_duplicates(items) == expected
        assert items == before

    @pytest.mark.parametrize("bad", [("a",), None, "ab"])
    def test_type(self, bad):
        with pytest.raises(TypeError, match='"items"'):
            remove_duplicates(bad)

    def test_unhashable_member(self):
        with pytest.raises(TypeError):
            remove_duplicates([["a"]])


class TestCheckFileExists:
    def test_cases(self, root):
        assert check_file_exists("src/a.py", str(root))
        assert not check_file_exists("src", str(root))
        assert not check_file_exists("gone.py", str(root))
        assert check_file_exists(str(root / "a.py"), "/nonexistent")

    def test_broken_link(self, root):
        os.symlink(root / "missing", root / "dangling.py")
        assert not check_file_exists("dangling.py", str(root))

    @pytest.mark.parametrize("args,name", [((None, "."), "file_path"), (("a", None), "root_path")])
    def test_types(self, args, name):
        with pytest.raises(TypeError, match=f'"{name}"'):
            check_file_exists(*args)


class TestVerifyFileList:
    def test_keeps_existing_files_once_in_order(self, root):
        got = verify_file_list(["b.py", "a.py", "b.py", "gone.py", "src"], str(root))
        assert got == ["b.py", "a.py"]

    def test_different_texts_for_one_file_stay(self, root):
        assert verify_file_list(["a.py", "./a.py"], str(root)) == ["a.py", "./a.py"]

    def test_keyword_arguments(self, root):
        assert verify_file_list(file_list=["a.py"], root_path=str(root)) == ["a.py"]

    def test_types(self, root):
        with pytest.raises(TypeError, match='"file_list"'):
            verify_file_list(None, str(root))
        with pytest.raises(TypeError, match='"file_path"'):
            verify_file_list(["a.py", None], str(root))
        with pytest.raises(TypeError):
            verify_file_list(["a.py"])

    def test_paths_outside_root_are_dropped(self, tmp_path, root):
        outside = tmp_path.parent / (tmp_path.name + "_secret.txt")
        outside.write_text("secret")
        try:
            os.symlink(outside, root / "link.py")
            rel_escape = os.path.relpath(outside, root)
            got = verify_file_list(["a.py", rel_escape, str(outside), "link.py", "../" + root.name
                                    + "/a.py", "/etc/passwd", "../../etc/passwd"], str(root))
            # "../<root>/a.py" is the same file, inside the root
            assert got == ["a.py", "../" + root.name + "/a.py"]
        finally:
            outside.unlink()

    def test_link_inside_root_is_kept(self, root):
        os.symlink(root / "src" / "a.py", root / "alias.py")
        assert verify_file_list(["alias.py"], str(root)) == ["alias.py"]


class TestResolveRelativePath:
    @pytest.mark.parametrize("file,path,expected", [
        ("src/pkg/mod.py", "./util.py", "src/pkg/util.py"),
        ("src/pkg/mod.py", "../lib/x.py", "src/lib/x.py"),
        ("mod.py", "../x.py", "../x.py"),
        ("src/mod.py", "./", "src"),
        ("mod.py", "./", "."),
        ("src/pkg/mod.py", "lib/x.py", "lib/x.py"),
        ("src/pkg/mod.py", "/abs/x.py", "/abs/x.py"),
        ("src/pkg/mod.py", ".\\util.py", ".\\util.py"),
        ("src/pkg/mod.py", ".env", ".env"),
        # file names that came with undecodable bytes carry lone surrogates
        ("src/pkg/mod.py", "./\udcffx.py", "src/pkg/\udcffx.py"),
        ("src/\udcff/mod.py", "../x.py", "src/x.py"),
        ("src/pkg/mod.py", "\udcff/x.py", "\udcff/x.py"),
    ])
    def test_cases(self, file, path, expected):
        assert resolve_relative_path(file, path) == expected

    def test_types(self):
        with pytest.raises(TypeError, match='"path"'):
            resolve_relative_path("a", None)
        with pytest.raises(TypeError, match='"file"'):
            resolve_relative_path(None, "./a")


@pytest.mark.parametrize("name,signature", [
    ("remove_duplicates", "(items: List[str]) -> List[str]"),
    ("check_file_exists", "(file_path: str, root_path: str) -> bool"),
    ("verify_file_list", "(file_list: List[str], root_path: str) -> List[str]"),
    ("resolve_relative_path", "(file: str, path: str) -> str"),
])
def test_functions_read_as_plain_functions(name, signature):
    fn = getattr(pathroster, name)
    assert str(inspect.signature(fn)) == signature
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, name, pathroster.__name__)


@pytest.mark.parametrize("call", [
    lambda: remove_duplicates(),
    lambda: check_file_exists("a"),
    lambda: verify_file_list(["a"], ".", "extra"),
    lambda: resolve_relative_path("a", path="./b", file="c"),
    lambda: resolve_relative_path("a", "./b", other=1),
])
def test_wrong_calls(call):
    with pytest.raises(TypeError):
        call()


def test_helpers_looked_up_at_call_time(root, monkeypatch):
    seen = []
    monkeypatch.setattr(pathroster, "check_file_exists", lambda p, r: seen.append(p) or p)
    assert verify_file_list(["a.py", "gone.py"], str(root)) == ["a.py", "gone.py"]
    assert seen == ["a.py", "gone.py"]


def test_list_changed_while_being_checked(root):
    # a replaced helper may change the list being walked; the walk must read it
    # as a for loop does (in a child process, so a crash shows as a failure)
    code = """
from chat.ask_codebase.tools import pathroster
shared = ["a.py", "b.py", "c.py"]
pathroster.remove_duplicates = lambda items: shared
def exists(p, r):
    if p == "a.py":
        shared.extend(str(i) * 50 for i in range(100000))
        del shared[1:]
        shared.append("b.py")
    return True
pathroster.check_file_exists = exists
print(pathroster.verify_file_list(["x"], ROOT))
""".replace("ROOT", repr(str(root)))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "['a.py', 'b.py']\n"
