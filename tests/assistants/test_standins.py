import os

import pathspec
import pytest
from pathspec._backends import agg

from chat.ask_codebase.assistants.directory_structure import relevant_file_finder
from chat.ask_codebase.assistants.directory_structure.relevant_file_finder import RelevantFileFinder
from chat.ask_codebase.tools.retrieve_file_content import retrieve_file_content
from chat.ask_codebase.tools.static_analysis import find_definitions
from chat.ask_codebase.tools.visualize_directory_structure import visualize_directory_structure


@pytest.fixture
def repo(make_git_repo):
    root = make_git_repo({
        ".gitignore": "build/\n*.log\nvendor\n",
        "docs/.gitignore": "!keep.log\n",
        "docs/keep.log": "kept\n",
        "docs/drop.log": "dropped\n",
        "docs/guide/intro.md": "# intro\n",
        "src/app/main.py": "from src.parser import Parser\n\ndef main():\n    Parser().parse()\n",
        "src/parser.py": "class Parser:\n    def parse(self):\n        return 1\n",
        "src/native.c": "int parse(int x) { return x; }\n",
        "build/gen.py": "def parse():\n    pass\n",
        "vendor/lib.py": "def parse():\n    pass\n",
        "README.md": "# demo\n",
    })
    (root / ".git" / "info").mkdir(exist_ok=True)
    (root / ".git" / "info" / "exclude").write_text("scratch.py\n")
    (root / "scratch.py").write_text("def parse():\n    pass\n")
    return root


TREE = """\
{name}/
├── docs/
│   ├── guide/
│   │   └── intro.md
│   ├── .gitignore
│   └── keep.log
├── src/
│   ├── app/
│   │   └── main.py
│   ├── native.c
│   └── parser.py
├── .gitignore
└── README.md"""


class TestVisualize:
    def test_whole_tree_honours_ignore_rules(self, repo):
        assert visualize_directory_structure(str(repo)) == TREE.format(name=repo.name)

    def test_directories_only(self, repo):
        assert visualize_directory_structure(dir_path=str(repo), show_only_dirs=True) == (
            f"{repo.name}/\n├── docs/\n│   └── guide/\n└── src/\n    └── app/")

    @pytest.mark.parametrize("dirs", [["src/app/"], ["./src/app"], "src/app", ["{root}/src/app"],
                                      ["src/app", 3, "", "nowhere"]])
    def test_files_only_in_listed_directories(self, repo, dirs):
        if isinstance(dirs, list):
            dirs = [d.format(root=repo) if isinstance(d, str) else d for d in dirs]
        got = visualize_directory_structure(dir_path=str(repo), files_in_dirs_only=dirs)
        assert got == (f"{repo.name}/\n├── docs/\n│   └── guide/\n└── src/\n"
                       "    └── app/\n        └── main.py")

    def test_directory_on_another_drive_is_passed_over(self, repo, monkeypatch):
        # The listed directories come from a model; on Windows an absolute one
        # on another drive has no relative form (os.path.relpath raises).
        real_relpath = os.path.relpath

        def relpath(path, start=os.curdir):
            if path.startswith("/elsewhere"):
                raise ValueError("path is on mount 'D:', start on mount 'C:'")
            return real_relpath(path, start)

        monkeypatch.setattr(os.path, "relpath", relpath)
        got = visualize_directory_structure(dir_path=str(repo),
                                            files_in_dirs_only=["/elsewhere/src", "src/app"])
        assert got == (f"{repo.name}/\n├── docs/\n│   └── guide/\n└── src/\n"
                       "    └── app/\n        └── main.py")

    def test_listed_directory_includes_its_subdirectories(self, repo):
        got = visualize_directory_structure(dir_path=str(repo), files_in_dirs_only=["docs"])
        assert "intro.md" in got and "keep.log" in got and "parser.py" not in got

    def test_empty_list_shows_no_files(self, repo):
        got = visualize_directory_structure(dir_path=str(repo), files_in_dirs_only=[])
        assert got == visualize_directory_structure(dir_path=str(repo), show_only_dirs=True)

    def test_links_not_followed(self, repo, tmp_path_factory):
        outside = tmp_path_factory.mktemp("elsewhere")
        (outside / "secret.py").write_text("x")
        os.symlink(outside, repo / "src" / "linked")
        got = visualize_directory_structure(str(repo))
        assert "linked" in got and "secret.py" not in got

    def test_names_with_undecodable_bytes_follow_the_rules(self, repo):
        # The fastest rule backend takes only names with a UTF-8 form.
        os.mkdir(os.fsencode(repo) + b"/odd\xff")
        for name in (b"odd\xff/kept.py", b"odd\xff/drop\xfe.log", b"bad\xfe.log"):
            with open(os.fsencode(repo) + b"/" + name, "w") as f:
                f.write("x")
        got = visualize_directory_structure(str(repo))
        assert "odd\udcff/" in got and "kept.py" in got
        assert ".log" not in got.replace("keep.log", "")

    @pytest.mark.parametrize("lines", [
        ["x" * 50_000, "*.tmp"],
        [f"*a*b*c{i}*" for i in range(5_000)] + ["*.tmp"],
    ], ids=["one long line", "many wildcard lines"])
    def test_rule_set_too_large_for_the_fast_backend(self, repo, lines, monkeypatch):
        import re2
        with pytest.raises(re2.error):  # what makes the case
            pathspec.GitIgnoreSpec.from_lines(lines, backend="re2")
        (repo / "src" / ".gitignore").write_text("\n".join(lines) + "\n")
        for name in ("a1b2c17z.py", "x.tmp"):
            (repo / "src" / name).write_text("x")
        got = visualize_directory_structure(str(repo))
        assert "parser.py" in got and "x.tmp" not in got
        # the same answers as the interpreter's engine gives
        monkeypatch.setattr(agg, "_BEST_BACKEND", "simple")
        assert got == visualize_directory_structure(str(repo))

    @pytest.mark.parametrize("error", [RuntimeError("other"), MemoryError(), ValueError("bad")])
    def test_other_rule_set_errors_pass(self, repo, monkeypatch, error):
        def from_lines(cls, lines, **kw):
            raise error
        monkeypatch.setattr(pathspec.GitIgnoreSpec, "from_lines", classmethod(from_lines))
        with pytest.raises(type(error)):
            visualize_directory_structure(str(repo))


class TestFindDefinitions:
    def _files(self, repo, token, from_file="src/app/main.py"):
        pairs = find_definitions(abspath=str(repo / from_file), token=token)
        for pair in pairs:
            assert len(pair) == 2 and os.path.isabs(pair[1].abspath)
        return sorted(os.path.relpath(p[1].abspath, repo) for p in pairs)

    def test_definitions_across_languages_under_ignore_rules(self, repo):
        # build/, vendor/ and the info/exclude entry define parse too, but are ignored.
        assert self._files(repo, "parse") == ["src/native.c", "src/parser.py"]
        assert self._files(repo, "Parser", "README.md") == ["src/parser.py"]

    def test_unknown_identifier(self, repo):
        assert self._files(repo, "no_such_name") == []

    def test_symbol_details(self, repo):
        (symbol, location), = find_definitions(abspath=str(repo / "src/parser.py"), token="Parser")
        assert (symbol.name, symbol.kind, symbol.line) == ("Parser", "class", 1)
        assert location.abspath == str(repo / "src" / "parser.py")

    def test_repository_option_files_are_not_read(self, repo, tmp_path):
        target = tmp_path / "written-by-repo-options"
        (repo / ".ctags.d").mkdir()
        (repo / ".ctags.d" / "x.ctags").write_text(f"--exclude=*.py\n-o\n{target}\n")
        assert self._files(repo, "parse") == ["src/native.c", "src/parser.py"]
        assert not target.exists()

    def test_sees_edits(self, repo):
        assert self._files(repo, "helper") == []
        (repo / "src" / "util.py").write_text("def helper():\n    pass\n")
        assert self._files(repo, "helper") == ["src/util.py"]


class TestRetrieveFileContent:
    def test_reads_whole_text(self, repo):
        assert retrieve_file_content(file_path="src/parser.py", root_path=str(repo)) == \
            (repo / "src" / "parser.py").read_text()
        assert retrieve_file_content(str(repo / "README.md"), str(repo)) == "# demo\n"

    def test_undecodable_bytes_dropped(self, repo):
        (repo / "bin.txt").write_bytes(b"a\xffb")
        assert retrieve_file_content("bin.txt", str(repo)) == "ab"

    def test_outside_root_refused(self, repo, tmp_path_factory):
        secret = tmp_path_factory.mktemp("outside") / "secret.txt"
        secret.write_text("secret")
        os.symlink(secret, repo / "link.txt")
        sibling = repo.parent / (repo.name + "-other")
        sibling.mkdir()
        (sibling / "x.txt").write_text("x")
        for path in ("link.txt", str(secret), os.path.relpath(secret, repo), "../" + sibling.name + "/x.txt",
                     "src/../../" + sibling.name + "/x.txt"):
            with pytest.raises(ValueError, match="outside the repository root"):
                retrieve_file_content(file_path=path, root_path=str(repo))

    def test_missing_file(self, repo):
        with pytest.raises(FileNotFoundError):
            retrieve_file_content("gone.py", str(repo))


class TestRelevantFileFinder:
    def test_asks_treeanatomy(self, fake_llm, repo):
        fake_llm.reply({"files": ["src/parser.py", "src/app/main.py"]})
        finder = RelevantFileFinder(root_path=str(repo))
        assert finder.analyze("How is input parsed?") == ["src/parser.py", "src/app/main.py"]
        tree = fake_llm.last["messages"][0]["content"]
        assert "parser.py" in tree and "How is input parsed?" in tree

    def test_null_answer_passes_through(self, monkeypatch):
        monkeypatch.setattr(relevant_file_finder, "treeanatomy", lambda q, root: None)
        assert RelevantFileFinder(root_path="/r").analyze("q") is None


def test_git_file_of_a_nested_checkout_not_shown(repo):
    (repo / "src" / "sub").mkdir()
    (repo / "src" / "sub" / ".git").write_text("gitdir: ../../.git/modules/sub\n")
    (repo / "src" / "sub" / "m.py").write_text("x = 1\n")
    got = visualize_directory_structure(str(repo))
    assert "m.py" in got and ".git\n" not in got + "\n" and "── .git" not in got.replace("── .gitignore", "")
