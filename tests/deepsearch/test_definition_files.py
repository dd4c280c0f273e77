"""Identifiers to the repository files that define them."""

import os

import pytest

from chat.ask_codebase.tools import deepdelve as dd
from chat.ask_codebase.tools.deepdelve import get_definition_files


class Tag:
    def __init__(self, abspath):
        self.abspath = abspath


@pytest.fixture
def root(make_git_repo):
    return make_git_repo({
        "app/main.py": "from app.config import load_config\n",
        "app/config.py": "def load_config():\n    pass\n",
        "app/util.py": "def helper():\n    pass\n",
        "lib/x.py": "class Settings:\n    pass\n",
    })


@pytest.fixture
def finder(monkeypatch):
    """A definition finder answering from a table; records its calls."""
    state = {"table": {}, "calls": []}

    def find_definitions(abspath, token):
        state["calls"].append((abspath, token))
        return state["table"].get(token, [])

    monkeypatch.setattr(dd, "find_definitions", find_definitions)
    return state


def test_defining_files_relative_to_root_each_once(root, finder):
    r = str(root)
    finder["table"] = {
        "load_config": [("def", Tag(r + "/app/config.py")), ("ref", Tag(r + "/app/config.py"))],
        "Settings": [("class", Tag(r + "/lib/x.py"))],
        "helper": [("def", Tag(r + "/app/util.py")), ("def", Tag(r + "/gone.py")),
                   ("def", Tag(r + "/app/config.py"))],
    }
    tokens = ["`load_config`", "Parser.Settings", "helper", "load_config"]

    got = get_definition_files(tokens, "app/main.py", r)

    assert finder["calls"] == [(os.path.join(r, "app/main.py"), t)
                               for t in ("load_config", "Settings", "helper")]
    # config.py once across identifiers, the missing file dropped
    assert got == ["app/config.py", "lib/x.py", "app/util.py"]


def test_absolute_current_path_is_taken_as_it_is(root, finder):
    get_definition_files(["helper"], str(root / "app/util.py"), str(root))
    assert finder["calls"] == [(str(root / "app/util.py"), "helper")]


def test_defining_file_outside_the_root_is_dropped(root, tmp_path, finder):
    secret = tmp_path / "secret.py"
    secret.write_text("def helper(): pass\n")
    os.symlink(secret, root / "app/leak.py")
    finder["table"] = {"helper": [("d", Tag(str(secret))), ("d", Tag(str(root / "app/leak.py"))),
                                  ("d", Tag(str(root / "app/../../secret.py")))]}
    assert get_definition_files(["helper"], "app/main.py", str(root)) == []


@pytest.mark.parametrize("pair,message", [
    (("a", Tag("/x"), "c"), "too many values to unpack"),
    ((Tag("/x"),), "not enough values to unpack"),
])
def test_pair_of_wrong_size(root, finder, pair, message):
    finder["table"] = {"helper": [pair]}
    with pytest.raises(ValueError, match=message):
        get_definition_files(["helper"], "app/main.py", str(root))


@pytest.mark.parametrize("args,name", [
    ((("helper",), "app/main.py", "."), "tokens"),
    ((["helper"], None, "."), "current_relpath"),
    ((["helper"], "app/main.py", None), "root_path"),
])
def test_types(args, name, finder):
    with pytest.raises(TypeError, match=f'"{name}"'):
        get_definition_files(*args)
    assert finder["calls"] == []


def test_with_the_repository_definition_finder(make_git_repo):
    root = make_git_repo({
        "pkg/parser.py": "class Parser:\n    def parse(self, text):\n        return text\n",
        "pkg/use.py": "from pkg.parser import Parser\n\nParser().parse('x')\n",
        "pkg/other.go": "package pkg\n\nfunc Parse() {}\n",
    })
    got = get_definition_files(["`Parser.parse`", "Parser"], "pkg/use.py", str(root))
    assert got == ["pkg/parser.py"]
