import contextlib
import functools
import json
import os
import subprocess
import sys
import types
from pathlib import Path, PurePosixPath

import pathspec
import pytest
from support import reposearch_ref as pyref
from support.trees import write_tree

from chat.ask_codebase.tools import ignorerules
from chat.ask_codebase.tools.ignorerules import (_is_path_of_interest, git_file_of_interest_filter,
                                                 load_gitignore_spec_from_file,
                                                 load_gitlfs_spec_from_file,
                                                 load_submodule_spec_from_file)
from chat.ask_codebase.tools.treescan import treescan


def patterns(ruleset):
    return [p.pattern for p in ruleset.patterns]


def keeps(pred, *paths):
    return [pred(Path(p)) for p in paths]


class TestLoaders:
    def test_gitignore_lines(self, tmp_path):
        f = tmp_path / ".gitignore"
        f.write_text("# note\n\n   \n  build/  \r\n!keep.py\n\\#hash\na b\r*.log")
        ruleset = load_gitignore_spec_from_file(str(f))
        assert isinstance(ruleset, pathspec.GitIgnoreSpec)
        assert patterns(ruleset) == [".git/", "build/", "!keep.py", "\\#hash", "a b", "*.log"]

    def test_missing_files(self, tmp_path):
        gone = str(tmp_path / "nothing")
        assert patterns(load_gitignore_spec_from_file(gone)) == [".git/"]
        assert patterns(load_submodule_spec_from_file(gone)) == []
        assert patterns(load_gitlfs_spec_from_file(gone)) == []

    def test_submodule_lines(self, tmp_path):
        f = tmp_path / ".gitmodules"
        f.write_text('[submodule "lib"]\n\tpath = vendor/lib\n\turl = https://x/y\n'
                     "path=other\npath  = two\n  path = lib  \n")
        assert patterns(load_submodule_spec_from_file(str(f))) == ["vendor/lib", "lib"]

    def test_lfs_lines(self, tmp_path):
        f = tmp_path / ".gitattributes"
        f.write_text("model.bin filter=lfs diff=lfs merge=lfs -text\n"
                     "x.bin filter=lfs-x\n# c.bin filter=lfs\n"
                     "*.psd\tdiff=lfs   filter=lfs\n\n   \nfilter=lfs\n")
        assert patterns(load_gitlfs_spec_from_file(str(f))) == ["model.bin", "#", "*.psd", "filter=lfs"]

    @pytest.mark.parametrize("loader,name", [
        (load_gitignore_spec_from_file, "ignore_filepath"),
        (load_submodule_spec_from_file, "modules_filepath"),
        (load_gitlfs_spec_from_file, "attributes_filepath"),
    ])
    def test_path_must_be_text(self, loader, name, tmp_path):
        for bad in (None, tmp_path / ".gitignore", b"x"):
            with pytest.raises(TypeError, match=f'"{name}"'):
                loader(bad)

    @pytest.mark.parametrize("loader", [load_gitignore_spec_from_file, load_submodule_spec_from_file,
                                        load_gitlfs_spec_from_file])
    def test_undecodable_bytes_are_replaced(self, loader, tmp_path):
        # git reads such files; one of them must not break every search
        f = tmp_path / "rules"
        f.write_bytes(b"\xff\xfe junk\npath = vendor/lib\nmodel.bin filter=lfs\nbuild/\n")
        ruleset = loader(str(f))
        assert patterns(ruleset)  # read, not refused
        assert patterns(ruleset) == patterns(getattr(pyref, {
            load_gitignore_spec_from_file: "gitignore_spec",
            load_submodule_spec_from_file: "submodule_spec",
            load_gitlfs_spec_from_file: "lfs_spec"}[loader])(str(f)))

    def test_existence_answer_taken_for_its_truth(self, tmp_path, monkeypatch):
        # `if not os.path.exists(path)`: any answer counts by its truth, as in the host
        f = tmp_path / ".gitignore"
        f.write_text("build/\n")
        exists = lambda p: ["yes"] if os.path.exists(p) else []
        monkeypatch.setattr(ignorerules, "os", types.SimpleNamespace(path=types.SimpleNamespace(exists=exists)))
        assert patterns(load_gitignore_spec_from_file(str(f))) == [".git/", "build/"]
        assert patterns(load_gitignore_spec_from_file(str(tmp_path / "nothing"))) == [".git/"]

    def test_directory_of_that_name_fails(self, tmp_path):
        (tmp_path / ".gitignore").mkdir()
        with pytest.raises(IsADirectoryError):
            load_gitignore_spec_from_file(str(tmp_path / ".gitignore"))
        with pytest.raises(IsADirectoryError):
            git_file_of_interest_filter(str(tmp_path))

    @pytest.mark.parametrize("name", [".gitignore", ".gitmodules", ".gitattributes"])
    def test_directory_of_each_name_fails(self, tmp_path, name):
        # only what is no regular file and no directory is passed over
        loader = {".gitignore": load_gitignore_spec_from_file, ".gitmodules": load_submodule_spec_from_file,
                  ".gitattributes": load_gitlfs_spec_from_file}[name]
        (tmp_path / "sub" / name).mkdir(parents=True)
        with pytest.raises(IsADirectoryError):
            loader(str(tmp_path / "sub" / name))
        with pytest.raises(IsADirectoryError) if name == ".gitignore" else contextlib.nullcontext():
            git_file_of_interest_filter(str(tmp_path))

    def test_bad_pattern_error_passes(self, tmp_path):
        f = tmp_path / ".gitignore"
        f.write_text("a/**b\n")
        try:
            pathspec.GitIgnoreSpec.from_lines(["a/**b"])
        except Exception as e:  # the rule-set class decides what is invalid
            with pytest.raises(type(e)):
                load_gitignore_spec_from_file(str(f))
        else:
            load_gitignore_spec_from_file(str(f))


@pytest.mark.usefixtures("rules_backend")
class TestPredicate:
    def test_is_a_partial_bound_by_keyword(self, tmp_path):
        pred = git_file_of_interest_filter(str(tmp_path))
        assert type(pred) is functools.partial
        assert pred.func is ignorerules._is_path_of_interest
        assert pred.args == ()
        assert list(pred.keywords) == ["skip_specs"]
        rule_maps = pred.keywords["skip_specs"]
        assert type(rule_maps) is list and [type(m) for m in rule_maps] == [dict, dict, dict]
        assert rule_maps[0] == {} and list(rule_maps[1]) == ["."] and list(rule_maps[2]) == ["."]

    def test_no_rule_files_keeps_everything(self, tmp_path):
        (tmp_path / "a").mkdir()
        pred = git_file_of_interest_filter(str(tmp_path))
        assert keeps(pred, ".git/config", "a/b.py", "x") == [True, True, True]

    def test_git_directory_at_any_depth(self, tmp_path):
        write_tree(tmp_path, {".gitignore": ""})
        pred = git_file_of_interest_filter(str(tmp_path))
        assert keeps(pred, ".git/config", "sub/.git/config", "src/a.py") == [False, False, True]

    def test_nested_ignore_files(self, tmp_path):
        write_tree(tmp_path, {".gitignore": "debug.log\n", "docs/x.md": "",
                              "src/.gitignore": "!debug.log\ntmp.txt\n"})
        pred = git_file_of_interest_filter(str(tmp_path))
        assert keeps(pred, "a/b/debug.log", "src/debug.log", "src/x/tmp.txt",
                     "docs/tmp.txt", "tmp.txt") == [False, False, False, True, True]
        assert list(pred.keywords["skip_specs"][0]) == [".", "src"]

    def test_rule_in_subdirectory_only_governs_it(self, tmp_path):
        write_tree(tmp_path, {"src/.gitignore": "debug.log\n", "docs/a.md": ""})
        pred = git_file_of_interest_filter(str(tmp_path))
        assert keeps(pred, "src/x/debug.log", "docs/debug.log", "srcx/debug.log") == [False, True, True]

    def test_submodules_and_lfs(self, tmp_path):
        write_tree(tmp_path, {".gitmodules": "[submodule]\n\tpath = vendor/lib\n\tpath = tools\n",
                              ".gitattributes": "model.bin filter=lfs diff=lfs merge=lfs -text\n"})
        pred = git_file_of_interest_filter(str(tmp_path))
        assert keeps(pred, "vendor/lib", "vendor/lib/a.c", "src/vendor/lib", "src/tools/x.c",
                     "data/model.bin", "model.bin.txt") == [False, False, True, False, False, True]

    def test_absolute_path_is_always_of_interest(self, tmp_path):
        write_tree(tmp_path, {".gitignore": "*.log\n"})
        pred = git_file_of_interest_filter(str(tmp_path))
        assert pred(Path("/x/a.log")) is True
        assert pred(Path("x/a.log")) is False

    def test_missing_repository(self, tmp_path):
        pred = git_file_of_interest_filter(str(tmp_path / "none"))
        assert keeps(pred, "a.py", ".git/x") == [True, True]

    def test_linked_rule_files(self, tmp_path):
        # as in git, a link is no rule file, even one to a file of the tree;
        # a dangling one names nothing
        write_tree(tmp_path, {"rules/ignore": "*.log\n", "a/x": "", "b/x": ""})
        os.symlink(tmp_path / "rules" / "ignore", tmp_path / "a" / ".gitignore")
        os.symlink(tmp_path / "gone", tmp_path / "b" / ".gitignore")
        pred = git_file_of_interest_filter(str(tmp_path))
        assert list(pred.keywords["skip_specs"][0]) == []
        assert keeps(pred, "a/y.log", "b/y.log") == [True, True]

    def test_rules_read_once(self, tmp_path):
        write_tree(tmp_path, {".gitignore": "a.py\n"})
        pred = git_file_of_interest_filter(str(tmp_path))
        (tmp_path / ".gitignore").write_text("b.py\n")
        assert keeps(pred, "a.py", "b.py") == [False, True]

    @pytest.mark.parametrize("bad", [None, Path("."), 1])
    def test_repo_path_must_be_text(self, bad):
        with pytest.raises(TypeError, match='"repo_path"'):
            git_file_of_interest_filter(bad)


class TestIsPathOfInterest:
    def rule_maps(self):
        return [{".": pathspec.GitIgnoreSpec.from_lines(["*.log"]),
                 "src": pathspec.GitIgnoreSpec.from_lines(["gen/"])}, {}, {}]

    def test_by_position_and_name(self):
        s = self.rule_maps()
        assert _is_path_of_interest(Path("a.log"), s) is False
        assert _is_path_of_interest(relpath=Path("src/gen/x.c"), skip_specs=s) is False
        assert _is_path_of_interest(Path("gen/x.c"), skip_specs=s) is True

    def test_tuple_refused(self):
        with pytest.raises(TypeError, match='"skip_specs"'):
            _is_path_of_interest(Path("a"), tuple(self.rule_maps()))

    def test_one_argument_refused(self):
        with pytest.raises(TypeError):
            _is_path_of_interest(Path("a"))

    def test_text_relpath_fails(self):
        with pytest.raises(AttributeError):
            _is_path_of_interest("a.log", self.rule_maps())

    def test_member_not_a_map_fails(self):
        with pytest.raises(AttributeError):
            _is_path_of_interest(Path("a"), [["x"]])

    class Pairs:
        """A map-like member whose items come as the caller made them."""

        def __init__(self, *items):
            self._items = items

        def items(self):
            return iter(self._items)

    @pytest.mark.parametrize("item,outcome", [
        (["x", pathspec.GitIgnoreSpec.from_lines(["*.log"])], False),
        (("x", pathspec.GitIgnoreSpec.from_lines(["*.c"])), True),
        (("x",), ValueError),
        (("x", None, 1), ValueError),
        (5, TypeError),
    ])
    def test_entries_unpack_as_pairs(self, item, outcome):
        args = (Path("x/a.log"), [self.Pairs(item)])
        if isinstance(outcome, bool):
            assert _is_path_of_interest(*args) is outcome
        else:
            with pytest.raises(outcome):
                _is_path_of_interest(*args)

    def test_parts_that_are_not_text_refused(self):
        # the parts are read as text: anything put in their place is refused,
        # wherever the rule directories lie (a child process: a wrong read
        # could take the interpreter down)
        out = subprocess.run([sys.executable, "-c", PARTS_CHILD], capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr[-3000:]
        got = json.loads(out.stdout.splitlines()[-1])
        if "skip" in got:
            pytest.skip(got["skip"])
        assert len(got) == 4 * 2 * 6
        for case, outcome in got.items():
            assert outcome.startswith("TypeError: ") and '"relpath"' in outcome, case
        assert "got int instead" in got["Path(1, 2) under [['.']]"]
        assert "got Text instead" in got["PurePosixPath('a', Text('b')) under [[]]"]

    def test_other_errors_pass(self):
        class Boom:
            def match_file(self, path):
                raise RuntimeError(path)
        with pytest.raises(RuntimeError, match="x/y"):
            _is_path_of_interest(Path("x/y"), [{".": Boom()}])


PARTS_CHILD = r'''
import json
from pathlib import Path, PurePosixPath
import pathspec
from chat.ask_codebase.tools.ignorerules import _is_path_of_interest

class Text(str):
    def __repr__(self):
        return f"Text({str(self)!r})"

spec = pathspec.GitIgnoreSpec.from_lines(["*"])
maps = [[], [{}], [{".": spec}], [{"a": spec}], [{"x/y/z": spec}], [{"zz": spec}, {}, {".": spec}]]
out = {}
for parts in [(1, 2), ("a", 2), ("/", 1), ("a", Text("b"))]:
    for cls in (Path, PurePosixPath):
        for rule_maps in maps:
            p = cls("a/b")
            p._pparts = parts
            if p.parts != parts:
                print(json.dumps({"skip": "this path class keeps its parts elsewhere"}))
                raise SystemExit
            try:
                answer = repr(_is_path_of_interest(p, rule_maps))
            except Exception as e:
                answer = f"{type(e).__name__}: {e}"
            out[f"{cls.__name__}{parts!r} under {[list(m) for m in rule_maps]}"] = answer
print(json.dumps(out))
'''


def _tree(tmp_path):
    files = {
        ".gitignore": "*.tmp\nbuild/\n!keep.tmp\n",
        "src/.gitignore": "gen/\n/local.py\n",
        "src/deep/.gitignore": "*.c\n!main.c\n",
        "src/deep/er/.gitignore": "",
        ".hidden/.gitignore": "x\n",
        "build/.gitignore": "y\n",
        ".git/.gitignore": "z\n",
        ".gitmodules": "\tpath = third_party/lib\n",
        ".gitattributes": "*.bin filter=lfs\n",
    }
    for d in ("a", "b", "src", "src/deep", "src/deep/er", "build", ".hidden", "third_party/lib"):
        for name in ("x.py", "keep.tmp", "y.tmp", "local.py", "main.c", "o.c", "m.bin"):
            files[f"{d}/{name}"] = ""
        files[f"{d}/gen/g.py"] = ""
    return write_tree(tmp_path, files)


@pytest.mark.usefixtures("rules_backend")
def test_matches_interpreter_version(tmp_path):
    root = _tree(tmp_path)
    ours = git_file_of_interest_filter(str(root))
    ref = pyref.file_filter_for(str(root))
    # the .gitignore files are found in the recursive glob's order
    assert list(ours.keywords["skip_specs"][0]) == list(ref.keywords["skip_specs"][0])
    for path in sorted(root.rglob("*")):
        rel = path.relative_to(root)
        assert ours(rel) == ref(rel), rel


@pytest.mark.usefixtures("rules_backend")
def test_relative_repository_path(tmp_path, monkeypatch):
    root = _tree(tmp_path)
    monkeypatch.chdir(root)
    for repo in (".", "./", "", "src/..", "src/"):
        ours = git_file_of_interest_filter(repo)
        ref = pyref.file_filter_for(repo)
        assert list(ours.keywords["skip_specs"][0]) == list(ref.keywords["skip_specs"][0])
        for rel in (Path("a/y.tmp"), Path("deep/o.c"), Path("src/deep/main.c"), Path("gen/g.py")):
            assert ours(rel) == ref(rel), (repo, rel)


# ---------------------------------------------------------------------------
# Matching backends: RE2 where installed, the interpreter's engine otherwise
# ---------------------------------------------------------------------------

RULE_TABLES = [
    ["*.log", "build/", "!keep.log", "/tmp"],
    ["*.tmp", "build/", "!keep.tmp"],
    ["gen/", "/local.py"],
    ["*.c", "!main.c"],
    ["debug.log"], ["!debug.log", "tmp.txt"], ["vendor/lib", "tools", "lib"],
    ["model.bin", "#", "*.psd", "filter=lfs"],
    ["a/**/b", "**/x", "x/**", "*.py[cod]", "[!a]b", "\\#hash", "a b", "\\!bang", "foo/*/bar"],
    ["dir/", "!dir/keep/", "dir/keep/*.o", "*.é", "ü/", "trailing\\ "],
    [".git/", "*", "!*/", "!*.py"],
    [],
]

PATHS = ["a.log", "keep.log", "x/keep.log", "build", "build/x.py", "src/build/y.c", "tmp", "x/tmp",
         "gen/g.py", "src/gen/g.py", "local.py", "x/local.py", "main.c", "o.c", "d/main.c",
         "debug.log", "a/b/debug.log", "tmp.txt", "vendor/lib", "vendor/lib/x.c", "src/lib/x.c",
         "tools", "model.bin", "data/model.bin", "x.psd", "#", "a/b", "a/q/r/b", "x", "q/x", "x/y/z",
         "m.pyc", "m.py", "bb", "ab", "#hash", "a b", "!bang", "foo/1/bar", "foo/1/2/bar",
         "dir/a", "dir/keep/a.o", "dir/keep/a.c", "é.é", "ü/x", "trailing ", ".git/config",
         "s/.git/HEAD", "ü.py", "x/ü/y", "."]


def _both(lines):
    return (pathspec.GitIgnoreSpec.from_lines(lines, backend="re2"),
            pathspec.GitIgnoreSpec.from_lines(lines, backend="simple"))


def test_installed_pathspec_matches_through_re2():
    # the pinned environment brings google-re2: rule sets built without a
    # named backend use it
    from pathspec._backends import agg
    assert agg._BEST_BACKEND == "re2"
    assert "re2" in type(pathspec.GitIgnoreSpec.from_lines(["x"])._backend).__module__


@pytest.mark.parametrize("lines", RULE_TABLES)
def test_backends_agree_on_rule_tables(lines):
    fast, simple = _both(lines)
    for path in PATHS:
        assert fast.match_file(path) == simple.match_file(path), (lines, path)


def _bench():
    import importlib.util
    spec = importlib.util.spec_from_file_location(
        "treescan_bench", Path(__file__).resolve().parents[2] / "bench" / "treescan" / "run.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def test_backends_agree_on_the_benchmark_tree(tmp_path):
    root = tmp_path / "repo"
    _bench().generate(root, 600, 6000)
    tables = {str(p): pyref._stripped_lines(str(p)) for p in root.rglob(".gitignore")}
    assert len(tables) > 3
    rels = [str(p.relative_to(root)) for p in root.rglob("*")]
    for where, lines in tables.items():
        fast, simple = _both([".git/"] + [ln for ln in lines if ln and not ln.startswith("#")])
        base = os.path.dirname(os.path.relpath(where, root))
        for rel in rels:
            rest = os.path.relpath(rel, base) if base else rel
            assert fast.match_file(rest) == simple.match_file(rest), (where, rel)
    ours, ref = git_file_of_interest_filter(str(root)), pyref.file_filter_for(str(root))
    for rel in rels:
        assert ours(Path(rel)) == ref(Path(rel)), rel


@pytest.mark.usefixtures("rules_backend")
def test_names_with_undecodable_bytes(tmp_path):
    # RE2 takes only text with a UTF-8 form; such names are still answered,
    # as the interpreter's engine answers them
    write_tree(tmp_path, {".gitignore": "*.log\nbuild/\n", "src/.gitignore": "x*\n"})
    pred = git_file_of_interest_filter(str(tmp_path))
    ref = pyref.file_filter_for(str(tmp_path))
    for rel in ["a\udcff.log", "build/\udcff", "\udcff/a.py", "src/x\udcfe", "src/\udcfex", "ok\udcff.py"]:
        assert pred(Path(rel)) == ref(Path(rel)), rel
    assert keeps(pred, "a\udcff.log", "src/x\udcfe", "ok\udcff.py") == [False, False, True]


@pytest.mark.parametrize("prefix", [".", "src", "src/a", "./src", "src/", "src//a", "", "/", "/src", "..", "é"])
@pytest.mark.parametrize("relpath", [
    Path("src/a/b.log"), Path("src"), Path("."), Path("src/a"), Path("/src/a.log"), Path("/a.log"),
    PurePosixPath("src/a.log"), Path("é/x.log"), Path("../x.log"), Path("srcx/a.log"),
])
def test_rule_directories_as_the_path_class_takes_them(prefix, relpath):
    # the remainder below each rule directory is the one relative_to gives,
    # for the path objects the system passes and for odd ones
    class Echo:
        def __init__(self):
            self.seen = []

        def match_file(self, text):
            self.seen.append(text)
            return False

    ours, ref = Echo(), Echo()
    assert _is_path_of_interest(relpath, [{prefix: ours}]) is True
    assert pyref.is_path_of_interest(relpath, [{prefix: ref}]) is True
    assert ours.seen == ref.seen


# ---------------------------------------------------------------------------
# Rule sets too large for the fast backend
# ---------------------------------------------------------------------------

LARGE_RULES = {
    "one long line": ["x" * 50_000, "*.log"],
    "many wildcard lines": [f"*a*b*c{i}*" for i in range(5_000)] + ["*.log"],
}


@pytest.fixture(params=list(LARGE_RULES))
def large_rules(request, tmp_path):
    lines = LARGE_RULES[request.param]
    import re2
    with pytest.raises(re2.error):  # what makes the case
        pathspec.GitIgnoreSpec.from_lines(lines, backend="re2")
    return request.param, write_tree(tmp_path, {
        ".gitignore": "build/\n",
        "src/.gitignore": "\n".join(lines) + "\n",
        "src/a1b2c17z.py": "x = 1\n", "src/keep.py": "x = 2\n", "src/x.log": "x\n",
        "build/b.py": "x = 3\n", "top.py": "x = 4\n", "a1b2c17z.py": "x = 5\n",
    })


def test_rule_set_too_large_for_the_fast_backend(large_rules):
    case, root = large_rules
    ours = git_file_of_interest_filter(str(root))
    ref = pyref.file_filter_for(str(root))
    rels = [p.relative_to(root) for p in root.rglob("*")]
    rels += [Path("src") / ("x" * 50_000), Path("src/q/x.log")]
    assert [ours(r) for r in rels] == [ref(r) for r in rels]
    assert keeps(ours, "src/x.log", "src/keep.py", "top.py") == [False, True, True]
    assert ours(Path("src/a1b2c17z.py")) is (case == "one long line")
    assert treescan(str(root), "x") == pyref.treescan(str(root), "x")


def refuse_first_build(monkeypatch, error):
    """Rule sets whose first build fails with `error`; the builds' keywords."""
    calls, real = [], pathspec.GitIgnoreSpec.from_lines.__func__

    def from_lines(cls, lines, **kw):
        calls.append(kw)
        if len(calls) == 1:
            raise error
        return real(cls, lines, **kw)
    monkeypatch.setattr(pathspec.GitIgnoreSpec, "from_lines", classmethod(from_lines))
    return calls


def _re2_error():
    import re2
    return re2.error("failed to compile Set")


@pytest.mark.parametrize("error,falls_back", [
    (_re2_error(), True), (RuntimeError("other"), False), (MemoryError(), False), (ValueError("bad"), False),
])
def test_only_the_fast_backends_error_falls_back(tmp_path, monkeypatch, error, falls_back):
    calls = refuse_first_build(monkeypatch, error)
    (tmp_path / ".gitignore").write_text("*.log\n")
    if falls_back:
        assert patterns(load_gitignore_spec_from_file(str(tmp_path / ".gitignore"))) == [".git/", "*.log"]
        assert calls == [{}, {"backend": "simple"}]
    else:
        with pytest.raises(type(error)):
            load_gitignore_spec_from_file(str(tmp_path / ".gitignore"))
        assert calls == [{}]
