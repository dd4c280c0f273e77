"""Layout explanation: tree depth within the budget, criteria, the message and the request."""
from pathlib import Path, PurePosixPath

import pytest
import tiktoken

from chat.ask_codebase.assistants.directory_structure import layoutnarrator as mod
from chat.ask_codebase.assistants.directory_structure.base import DirectoryStructureBase
from chat.ask_codebase.assistants.directory_structure.layoutnarrator import (
    RepoStructureExplainer, is_subpath)

INTRO = (
    "As an advanced AI, you're given the task to understand the structure of a codebase, infer the "
    "purpose of each directory, and address the user's query. \nIt's recommended to first explain "
    "the directory structure to the user and then address the user's query.\nYou don't have to "
    "explain every directory in details, just the most important ones.\nProvide more details for "
    "directories that are more important.\n\nThe user query is as follows:\n\n"
)


def message(query, dir_path, tree, language_line="Reply in the language of user query."):
    return f"{INTRO}{query}\n\nHere's the directory struture under {dir_path}:\n\n{tree}\n\n{language_line}\n"


WORDS = {1: "one", 2: "two", 3: "three"}  # one token each, so renderings differ


def tokens(n, tag="one"):
    text = " " + tag + " hello" * (n - 1) if n else ""
    assert len(tiktoken.encoding_for_model("gpt-3.5-turbo-1106").encode(text)) == n
    return text


class FakeViewer:
    """Stands in for the tree viewer: a rendering of a fixed token count per depth."""
    sizes = {}
    max_depth = 0
    built = []
    rendered = []

    def __init__(self, root_path, criteria):
        FakeViewer.built.append((root_path, criteria))
        self.max_depth = type(self).max_depth

    def visualize(self, depth):
        FakeViewer.rendered.append(depth)
        return tokens(self.sizes[depth], tag=WORDS[depth])


@pytest.fixture
def fake_viewer(monkeypatch):
    FakeViewer.built, FakeViewer.rendered = [], []
    monkeypatch.setattr(mod, "ListViewer", FakeViewer)

    def setup(max_depth, sizes):
        FakeViewer.max_depth, FakeViewer.sizes = max_depth, sizes
        return FakeViewer
    return setup


@pytest.fixture
def repo(make_git_repo):
    return make_git_repo({
        ".gitignore": "build/\n*.log\n",
        "README.md": "# demo\n",
        "src/app/main.py": "print(1)\n",
        "src/app/util.py": "x = 1\n",
        "src/lib.py": "y = 2\n",
        "docs/guide.md": "guide\n",
        "build/out.o": "binary\n",
        "debug.log": "noise\n",
        ".hidden/secret.txt": "s\n",
    })


def test_class_layout():
    assert issubclass(RepoStructureExplainer, DirectoryStructureBase)
    assert RepoStructureExplainer.model_name == "gpt-3.5-turbo-1106"
    assert RepoStructureExplainer.dir_token_budget == 15200.0
    assert type(RepoStructureExplainer.dir_token_budget) is float
    enc = RepoStructureExplainer.encoding
    assert isinstance(enc, tiktoken.Encoding) and enc.name == "cl100k_base"
    assert RepoStructureExplainer.__annotations__ == {"encoding": tiktoken.Encoding}
    assert [n for n in vars(RepoStructureExplainer) if not n.startswith("__")] == [
        "model_name", "dir_token_budget", "encoding", "_read_dir_structure", "_mk_criteria",
        "_mk_message", "_explain", "analyze"]
    assert RepoStructureExplainer.__module__ == mod.__name__


def test_docs():
    assert is_subpath.__doc__ == "\n    Check if path is a subpath of base.\n    "
    assert RepoStructureExplainer._read_dir_structure.__doc__ == (
        "\n        Read the directory structure under a repo with criteria.\n\n"
        "        Will auto adjust the depth of the dir viewer to fit the token budget.\n        ")
    assert RepoStructureExplainer._mk_criteria.__doc__ == (
        "\n        Make a criteria function\n        1. checks if a path meets the basic criteria for a git repo\n"
        "        2. checks if a path is a subpath of the given subdir\n        ")
    assert RepoStructureExplainer._explain.__doc__ == (
        "\n        Make a LLM call to explain the dir structure and address the user's query\n        ")
    assert RepoStructureExplainer.analyze.__doc__ == (
        "\n        Explain the directory structure of dir_path in a repo\n        and address the user's query.\n\n"
        "        dir_path: should be a relative path to the repo root. if None, expain the repo root.\n        ")
    assert RepoStructureExplainer._mk_message.__doc__ is None


@pytest.mark.parametrize("path,base,expected", [
    (Path("src/a.py"), Path("src"), True),
    (Path("src"), Path("src"), True),
    (Path("srcx/a.py"), Path("src"), False),
    (Path("lib/a.py"), Path("src/app"), False),
    (Path("/abs/src/a.py"), Path("src"), False),
    (PurePosixPath("a/b"), PurePosixPath("a"), True),
])
def test_is_subpath(path, base, expected):
    assert is_subpath(path, base) is expected


def test_is_subpath_passes_other_errors():
    with pytest.raises(AttributeError):
        is_subpath("src/a.py", Path("src"))


class TestDepth:
    @pytest.mark.parametrize("max_depth,sizes,rendered,sent", [
        (3, {3: 20000, 2: 15199, 1: 10}, [3, 2], 2),          # first fitting depth; 1 never rendered
        (3, {3: 15200, 2: 15200, 1: 15199}, [3, 2, 1], 1),    # exactly the budget is over it
        (3, {3: 16000, 2: 15500, 1: 15201}, [3, 2, 1], 1),    # nothing fits: depth 1 over budget
        (2, {2: 0, 1: 0}, [2], 2),
    ])
    def test_lowering(self, fake_viewer, max_depth, sizes, rendered, sent):
        fake_viewer(max_depth, sizes)
        ex = RepoStructureExplainer("/repo")
        crit = object()
        tree = ex._read_dir_structure(crit)
        assert FakeViewer.rendered == rendered
        assert tree == tokens(sizes[sent], tag=WORDS[sent])
        assert FakeViewer.built == [("/repo", crit)]

    @pytest.mark.parametrize("max_depth", [0, None])
    def test_no_depth_gives_empty_tree(self, fake_viewer, fake_llm, max_depth):
        fake_viewer(max_depth, {})
        fake_llm.reply("empty")
        assert RepoStructureExplainer("/repo").analyze("what is here?") == "empty"
        assert FakeViewer.rendered == []
        assert fake_llm.last["messages"][0]["content"] == message("what is here?", ".", "")

    def test_budget_read_through_instance(self, fake_viewer):
        fake_viewer(2, {2: 30, 1: 5})
        ex = RepoStructureExplainer("/repo")
        ex.dir_token_budget = 10
        assert ex._read_dir_structure(None) == tokens(5, tag=WORDS[1])

    def test_style_must_be_text(self, fake_viewer):
        fake_viewer(1, {1: 1})
        with pytest.raises(TypeError, match="style"):
            RepoStructureExplainer("/repo")._read_dir_structure(None, style=None)
        assert RepoStructureExplainer("/repo")._read_dir_structure(None, "tree") == tokens(1, WORDS[1])


class TestMessage:
    @pytest.mark.parametrize("language,line", [
        (None, "Reply in the language of user query."),
        ("", "Reply in the language of user query."),
        ("French", "Please reply in French."),
    ])
    def test_language_line(self, language, line):
        ex = RepoStructureExplainer("/repo", chat_language=language)
        got = ex._mk_message(user_query="Where {is} x?", dir_structure="a/\n  b.py", dir_path="src")
        assert got == message("Where {is} x?", "src", "a/\n  b.py", line)
        assert len(INTRO) == 435

    @pytest.mark.parametrize("kwargs,name", [
        ({"user_query": None, "dir_structure": "", "dir_path": "."}, "user_query"),
        ({"user_query": "q", "dir_structure": 1, "dir_path": "."}, "dir_structure"),
        ({"user_query": "q", "dir_structure": "", "dir_path": Path("src")}, "dir_path"),
    ])
    def test_types(self, kwargs, name):
        with pytest.raises(TypeError, match=name):
            RepoStructureExplainer("/repo")._mk_message(**kwargs)

    @pytest.mark.parametrize("subdir,dir_path", [(None, "."), ("", ""), ("src", "src")])
    def test_explain_names_the_directory(self, fake_llm, subdir, dir_path):
        fake_llm.reply("answer")
        assert RepoStructureExplainer("/repo")._explain("q", "tree", subdir=subdir) == "answer"
        assert fake_llm.last["messages"][0]["content"] == message("q", dir_path, "tree")

    def test_explain_subdir_not_text_fails_in_message(self, fake_llm):
        with pytest.raises(TypeError, match="dir_path"):
            RepoStructureExplainer("/repo")._explain("q", "tree", subdir=Path("src"))
        assert fake_llm.requests == []


class TestRequest:
    def test_request_shape(self, fake_llm, repo):
        fake_llm.reply("It is a demo.")
        assert RepoStructureExplainer(str(repo)).analyze("What is this?") == "It is a demo."
        (req,) = fake_llm.requests
        assert req["model"] == "gpt-3.5-turbo-1106" and req["temperature"] == 0.1
        assert len(req["messages"]) == 1 and req["messages"][0]["role"] == "user"
        assert not {"response_format", "tools", "tool_choice"} & set(req)

    def test_base_client_is_used(self, fake_llm, monkeypatch):
        seen = {}

        def fake_completion(client=None, **kw):
            seen.update(kw, client=client)
            raise RuntimeError("stop")

        monkeypatch.setattr(mod, "create_chat_completion", fake_completion)
        client = object()
        ex = RepoStructureExplainer("/repo", client=client)
        with pytest.raises(RuntimeError, match="stop"):
            ex._explain("q", "t")
        assert seen["client"] is client and seen["model"] == "gpt-3.5-turbo-1106"
        assert seen["messages"] == [{"role": "user", "content": message("q", ".", "t")}]
        assert seen["temperature"] == 0.1 and set(seen) == {"client", "model", "messages", "temperature"}

    @pytest.mark.parametrize("content,ok", [("text", True), (None, True)])
    def test_answer_text_or_none(self, fake_llm, content, ok):
        from support.fakellm import Reply
        fake_llm.reply(Reply(content=content))
        assert RepoStructureExplainer("/repo")._explain("q", "t") == content

    @pytest.mark.parametrize("args,kwargs,name", [
        ((None,), {}, "user_query"), (("q",), {"subdir": 3}, "subdir"),
        (("q",), {"subdir": Path("src")}, "subdir"),
    ])
    def test_analyze_types(self, fake_llm, args, kwargs, name):
        with pytest.raises(TypeError, match=name):
            RepoStructureExplainer("/repo").analyze(*args, **kwargs)
        assert fake_llm.requests == []


class TestWholeRepository:
    def test_whole_tree_honours_ignore_rules(self, fake_llm, repo):
        fake_llm.reply("ok")
        RepoStructureExplainer(str(repo)).analyze("Explain the layout")
        content = fake_llm.last["messages"][0]["content"]
        tree = content.split("under .:\n\n", 1)[1].rsplit("\n\nReply in", 1)[0]
        # ignored (build/, *.log) and hidden entries are left out
        assert tree.splitlines() == [
            "docs/", "  guide.md", "src/", "  app/", "    main.py", "    util.py", "  lib.py",
            "README.md"]

    def test_subdir_shows_only_that_directory(self, fake_llm, repo):
        fake_llm.reply("ok")
        RepoStructureExplainer(str(repo)).analyze("What is in src/app?", subdir="src/app")
        content = fake_llm.last["messages"][0]["content"]
        assert "Here's the directory struture under src/app:\n\n" in content
        tree = content.split("src/app:\n\n", 1)[1].rsplit("\n\nReply in", 1)[0]
        assert tree.splitlines() == ["src/", "  app/", "    main.py", "    util.py"]

    def test_depth_lowered_on_a_real_tree(self, fake_llm, repo, monkeypatch):
        fake_llm.reply("ok")
        ex = RepoStructureExplainer(str(repo))
        ex.dir_token_budget = 12  # fits depth 1 only
        ex.analyze("q")
        tree = fake_llm.last["messages"][0]["content"].split("under .:\n\n", 1)[1].rsplit("\n\nReply", 1)[0]
        assert all(not line.startswith(" ") for line in tree.splitlines())
        assert "docs/" in tree and "guide.md" not in tree


class TestCriteria:
    def test_none_gives_the_base_criterion(self, monkeypatch):
        marker = lambda path: True  # noqa: E731
        monkeypatch.setattr(DirectoryStructureBase, "mk_repo_criteria", lambda self: marker)
        assert RepoStructureExplainer("/repo")._mk_criteria() is marker

    def test_subdir_test_runs_only_for_kept_paths(self, monkeypatch):
        kept = {Path("src/a.py"), Path("lib/b.py")}
        monkeypatch.setattr(DirectoryStructureBase, "mk_repo_criteria",
                            lambda self: (lambda p: 1 if p in kept else 0))
        asked = []

        def spy(path, base):
            asked.append((path, base))
            return path.parts[0] == base.parts[0]

        monkeypatch.setattr(mod, "is_subpath", spy)
        crit = RepoStructureExplainer("/repo")._mk_criteria(subdir="src")
        assert crit(Path("src/a.py")) is True
        assert crit(Path("lib/b.py")) is False
        assert crit(Path("src/ignored.py")) == 0  # the base's own falsy value
        assert asked == [(Path("src/a.py"), Path("src")), (Path("lib/b.py"), Path("src"))]
        assert crit.__name__ == "criteria"

    def test_subdir_type(self):
        with pytest.raises(TypeError, match="subdir"):
            RepoStructureExplainer("/repo")._mk_criteria(subdir=Path("src"))


def test_special_token_text_in_tree_counts_as_plain_text(fake_llm, make_git_repo):
    root = make_git_repo({"tokens/<|endoftext|>.txt": "eos\n", "README.md": "r\n"})
    fake_llm.reply("ok")
    assert RepoStructureExplainer(str(root)).analyze("q") == "ok"
    assert "  <|endoftext|>.txt" in fake_llm.last["messages"][0]["content"]
