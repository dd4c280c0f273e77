import os
import re
import sys
from pathlib import Path

import pytest
from support import reposearch_ref as pyref
from support.trees import write_tree

from chat.ask_codebase.tools import treescan as treescan_module
from chat.ask_codebase.tools.treescan import (process_treescan_output,
                                              reorder_alternatives, treescan)


def always(p):
    return True


def rec(path, num, line, match):
    return {"file_path": path, "line_num": str(num), "line": line, "match": match}


class TestReorderAlternatives:
    @pytest.mark.parametrize("pattern,expected", [
        ("foo|foobar|fo", "foobar|foo|fo"),
        ("(?i)ab|abc", "(?i)abc|ab"),
        ("ab|cd", "ab|cd"),
        (r"a\|bc|d", r"a\|bc|d"),
        (r"d|a\|bc", r"a\|bc|d"),
        ("", ""),
        ("x", "x"),
        ("|a", "a|"),
        ("a(?i)|bc", "a(?i)|bc"),
        ("ab|(?i)xyz", "(?i)xyz|ab"),
        # bars inside groups and classes belong to them
        ("(a|bc)d", "(a|bc)d"),
        ("(get|set)Value|x", "(get|set)Value|x"),
        ("x|(get|set)Value", "(get|set)Value|x"),
        ("[|]|ab", "[|]|ab"),
        ("[]|]|abcde", "abcde|[]|]"),
        ("[^]|]|abcdef", "abcdef|[^]|]"),
        (r"[\]|]|abcdef", r"abcdef|[\]|]"),
        (r"\(|abc", r"abc|\("),
        (r"a\\|bcd", r"a\\|bcd"),   # a bar right after a backslash never splits, even after an escaped one
        ("(?#a|b)c|de", "(?#a|b)c|de"),
        ("(?P<n>a|b)|cde", "(?P<n>a|b)|cde"),
        ("((a|b)|c)|de", "((a|b)|c)|de"),
        ("é|ab", "ab|é"),
    ])
    def test_cases(self, pattern, expected):
        assert reorder_alternatives(pattern) == expected
        assert pyref.reorder_alternatives(pattern) == expected

    @pytest.mark.parametrize("bad", [None, b"a|b", 1])
    def test_type(self, bad):
        with pytest.raises(TypeError, match='"pattern"'):
            reorder_alternatives(bad)

    def test_valid_grouped_alternation_now_searches(self, tmp_path):
        write_tree(tmp_path, {"a.py": "getValue()\nsetValue(1)\nvalue\n", "b.py": "abd\nad\n"})
        got = treescan(str(tmp_path), "(get|set)Value", always)
        assert [(r["line_num"], r["match"]) for r in got] == [("1", "getValue"), ("2", "setValue")]
        got = treescan(str(tmp_path), "(a|bc)d", always)
        assert [r["match"] for r in got if r["file_path"] == "b.py"] == ["ad"]


class TestSearch:
    def test_record_shape(self, tmp_path):
        write_tree(tmp_path, {"m.py": "a\nb\n  x = 1  \n"})
        got = treescan(str(tmp_path), r"x = \d", always)
        assert got == [rec("m.py", 3, "x = 1", "x = 1")]
        assert list(got[0]) == ["file_path", "line_num", "line", "match"]
        assert all(type(v) is str for v in got[0].values())

    def test_by_name_and_position(self, tmp_path):
        write_tree(tmp_path, {"m.py": "abc\n"})
        assert treescan(dir_path=str(tmp_path), pattern="b", file_filter=always) == \
            treescan(str(tmp_path), "b", always) == [rec("m.py", 1, "abc", "b")]

    def test_empty_pattern_matches_every_line(self, tmp_path):
        write_tree(tmp_path, {"m.py": "one\n\ntwo"})
        got = treescan(str(tmp_path), "", always)
        assert got == [rec("m.py", 1, "one", ""), rec("m.py", 2, "", ""), rec("m.py", 3, "two", "")]

    def test_leftmost_match_once_per_line(self, tmp_path):
        write_tree(tmp_path, {"m.py": "foo bar foo\nnone\nbar\n"})
        got = treescan(str(tmp_path), "bar|foo", always)
        assert got == [rec("m.py", 1, "foo bar foo", "foo"), rec("m.py", 3, "bar", "bar")]

    def test_match_may_hold_the_line_end(self, tmp_path):
        write_tree(tmp_path, {"m.py": "foo  \nfoo"})
        got = treescan(str(tmp_path), r"foo\s*", always)
        assert [r["match"] for r in got] == ["foo  \n", "foo"]
        assert got[0]["line"] == "foo"

    @pytest.mark.parametrize("data,pattern,expected", [
        (b"a\r\nb\rc\nd", r"\w\s", ["a\n", "b\n", "c\n"]),      # universal newlines
        (b"a\r\n", r"a$", ["a"]),
        (b"x\r\xff\ny", r"x\n", ["x\n"]),                      # the dropped byte joins \r and \n
        (b"\xe2\x82ab\xffc", "abc", ["abc"]),                   # undecodable bytes dropped
        (b"caf\xc3\xa9 \xf0\x9f\x98\x80\n", "é \U0001F600", ["é \U0001F600"]),
        (b"\xef\xbb\xbfstart", "^.start", ["\ufeffstart"]),   # a BOM stays a character
        (b"nul\x00here", "l.h", ["l\x00h"]),
        (b"\xed\xa0\x80sur", "sur", ["sur"]),                  # encoded surrogates are dropped
        (b"x\x0by\x0cz\x1cw\x85v\n", "y.z", ["y\x0cz"]),       # only \r and \n end lines
        (b"\xe2\x80\xa8a", "a", ["a"]),
    ])
    def test_reading_like_the_interpreter(self, tmp_path, data, pattern, expected):
        write_tree(tmp_path, {"f.py": data})
        got = treescan(str(tmp_path), pattern, always)
        assert [r["match"] for r in got] == expected
        assert got == pyref.treescan(str(tmp_path), pattern, always)

    def test_bad_pattern_fails_before_anything_runs(self, tmp_path):
        calls = []
        with pytest.raises(re.error):
            treescan(str(tmp_path), "a(b", lambda p: calls.append(p) or True)
        assert calls == []

    @pytest.mark.parametrize("args,name", [((None, "x"), "dir_path"), (("x", None), "pattern"),
                                           ((Path("."), "x"), "dir_path"), (("x", b"x"), "pattern")])
    def test_types(self, args, name):
        with pytest.raises(TypeError, match=f'"{name}"'):
            treescan(*args)

    def test_missing_directory(self, tmp_path):
        assert treescan(str(tmp_path / "none"), "x") == []
        assert treescan(str(tmp_path / "none"), "x", always) == []

    def test_file_as_directory(self, tmp_path):
        write_tree(tmp_path, {"f.py": "x\n"})
        assert treescan(str(tmp_path / "f.py"), "x", always) == []


class TestFilters:
    @pytest.mark.usefixtures("rules_backend")
    def test_default_filter(self, tmp_path):
        write_tree(tmp_path, {
            ".gitignore": "build/\n",
            "build/gen.py": "hit\n",
            ".hidden.py": "hit\n",
            ".cfg/x.py": "hit\n",
            "notes.bin": "hit\n",
            "src/main.py": "hit\n",
            "src/.gitignore": "local.py\n",
            "src/local.py": "hit\n",
            "src/deep/local.py": "hit\n",
            "lib/local.py": "hit\n",
        })
        got = sorted(r["file_path"] for r in treescan(str(tmp_path), "hit"))
        assert got == ["lib/local.py", "src/main.py"]
        assert sorted(r["file_path"] for r in treescan(str(tmp_path), "hit", always)) == sorted(
            ["build/gen.py", ".hidden.py", ".cfg/x.py", "notes.bin", "src/main.py", "src/local.py",
             "src/deep/local.py", "lib/local.py"])

    def test_caller_filter_gets_relative_path_objects_once(self, tmp_path):
        write_tree(tmp_path, {"a/b.py": "x\n", "c.txt": "x\n", "a/d/e.md": "x\n"})
        os.mkfifo(tmp_path / "pipe")
        os.symlink(tmp_path / "a", tmp_path / "link_to_dir")
        seen = []
        got = treescan(str(tmp_path), "x", lambda p: seen.append(p) or p.suffix == ".py")
        assert all(type(p) is type(Path()) and not p.is_absolute() for p in seen)
        assert sorted(map(str, seen)) == ["a/b.py", "a/d/e.md", "c.txt"]
        assert [r["file_path"] for r in got] == ["a/b.py"]

    def test_filter_result_truthiness_and_errors(self, tmp_path):
        write_tree(tmp_path, {"a.py": "x\n"})
        assert treescan(str(tmp_path), "x", lambda p: "yes") != []
        assert treescan(str(tmp_path), "x", lambda p: 0) == []
        with pytest.raises(ZeroDivisionError):
            treescan(str(tmp_path), "x", lambda p: 1 / 0)

    def test_link_to_file_is_searched(self, tmp_path):
        write_tree(tmp_path, {"real/a.py": "x\n"})
        os.symlink(tmp_path / "real" / "a.py", tmp_path / "b.py")
        os.symlink(tmp_path / "gone", tmp_path / "dangling.py")
        assert sorted(r["file_path"] for r in treescan(str(tmp_path), "x", always)) == ["b.py", "real/a.py"]

    def test_replaced_names_are_used(self, tmp_path, monkeypatch):
        write_tree(tmp_path, {".gitignore": "a.py\n", "a.py": "x\n", "b.py": "x\n", ".c.py": "x\n"})
        calls = []
        monkeypatch.setattr(treescan_module, "is_source_code", lambda s: calls.append(s) or True)
        monkeypatch.setattr(treescan_module, "is_not_hidden", lambda p: True)
        got = sorted(r["file_path"] for r in treescan(str(tmp_path), "x"))
        assert got == [".c.py", "b.py"]
        assert sorted(calls) == [".c.py", ".gitignore", "b.py"]
        monkeypatch.setattr(treescan_module, "git_file_of_interest_filter", lambda d: (lambda p: True))
        assert sorted(r["file_path"] for r in treescan(str(tmp_path), "x")) == [".c.py", "a.py", "b.py"]

    def test_default_filter_order(self, tmp_path, monkeypatch):
        write_tree(tmp_path, {".gitignore": "ign.py\n", "ign.py": "x\n", ".h.py": "x\n", "a.py": "x\n"})
        log = []
        real_hidden = treescan_module.is_not_hidden
        monkeypatch.setattr(treescan_module, "is_not_hidden", lambda p: log.append(("h", str(p))) or real_hidden(p))
        monkeypatch.setattr(treescan_module, "is_source_code", lambda s: log.append(("s", s)) or True)
        treescan(str(tmp_path), "x")
        assert ("h", "ign.py") not in log and ("s", "ign.py") not in log   # rules first
        assert ("h", ".h.py") in log and ("s", ".h.py") not in log          # then hidden
        assert ("s", "a.py") in log

    def test_unreadable_file_is_passed_over(self, tmp_path):
        write_tree(tmp_path, {"a.py": "x\n", "b.py": "x\n", "c.py": "x\n"})
        (tmp_path / "b.py").chmod(0)
        try:
            if os.access(tmp_path / "b.py", os.R_OK):
                pytest.skip("running with rights that read anything")
            got = treescan(str(tmp_path), "x", always)
        finally:
            (tmp_path / "b.py").chmod(0o644)
        assert sorted(r["file_path"] for r in got) == ["a.py", "c.py"]

    def test_file_removed_during_the_walk(self, tmp_path):
        write_tree(tmp_path, {"a.py": "x\n", "b.py": "x\n", "c.py": "x\n"})

        def remove_b(p):
            (tmp_path / "b.py").unlink(missing_ok=True)
            return True
        got = treescan(str(tmp_path), "x", remove_b)
        assert sorted(r["file_path"] for r in got) == ["a.py", "c.py"]

    def test_broken_rule_file_fails_before_the_walk(self, tmp_path):
        write_tree(tmp_path, {"a.py": "x\n"})
        (tmp_path / ".gitmodules").mkdir()
        with pytest.raises(IsADirectoryError):
            treescan(str(tmp_path), "x")


def _mixed_tree(root):
    files = {
        ".gitignore": "*.log\nbuild/\n!keep.log\n",
        ".gitmodules": "\tpath = vendor/sub\n",
        ".gitattributes": "*.dat filter=lfs\n",
        "src/.gitignore": "gen/\n/local.py\n",
        "src/a/.gitignore": "*.txt\n",
        "b/.gitignore": "\n",
    }
    words = ["def", "class", "import", "Foo", "foo_bar", "return", "self.value", "ÄÖ", "ſelf", "KELVIN \u212a"]
    for i, d in enumerate(["", "src", "src/a", "src/a/b", "src/gen", "b", "build", "vendor/sub",
                           ".hid", "b/c/d"]):
        for j, name in enumerate(["m.py", "n.txt", "x.log", "keep.log", "local.py", "d.dat", "r.md"]):
            body = []
            for k in range(12):
                w = words[(i + j + k) % len(words)]
                body.append(f"  {w} item{k} = ({k}, '{w}')  ")
            text = "\n".join(body)
            data = text.encode()
            if (i + j) % 3 == 0:
                data = data.replace(b"\n", b"\r\n")
            if (i + j) % 4 == 1:
                data = data.replace(b"item", b"it\xffem", 2)
            files[(d + "/" if d else "") + name] = data
    return write_tree(root, files)


@pytest.mark.usefixtures("rules_backend")
@pytest.mark.parametrize("pattern", [
    r"def\s+\w+", r"(?i)import", r"(?i)self", "foo|Foo", r"item\d+", "", r"^\s+class", r"\)\s*$",
    r"foo(?=_bar)", r"(?<=\()\d", r"(?i:foo)_bar", r"(?i)(?-i:Foo)", r"k\w+", r"(?i)kelvin",
    r"\bitem1\b", r"(a|b)+", r"value'\)", "ÄÖ", "(?i)äö", r"it\w*em", r"(?s)item.", "item\n",
    r"[Ff]oo", r"(foo|class) item", r"(?x) def \s+", r"(?:self|ſelf)\.", r"\w+ item1[01]",
])
def test_same_records_as_the_interpreter(tmp_path, pattern):
    root = _mixed_tree(tmp_path)
    for flt in (None, always):
        assert treescan(str(root), pattern, flt) == pyref.treescan(str(root), pattern, flt), (pattern, flt)


def test_walk_order_is_the_recursive_globs(tmp_path):
    root = _mixed_tree(tmp_path)
    seen = []
    treescan(str(root), "x", lambda p: seen.append(str(p)) or False)
    expected = [str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()]
    assert seen == expected


@pytest.mark.usefixtures("rules_backend")
@pytest.mark.parametrize("dir_arg", [".", "./", "", "src/..", "src", "src/./a/"])
def test_relative_directory_texts(tmp_path, monkeypatch, dir_arg):
    root = _mixed_tree(tmp_path)
    monkeypatch.chdir(root)
    assert treescan(dir_arg, r"def\s") == pyref.treescan(dir_arg, r"def\s")


@pytest.mark.usefixtures("rules_backend")
def test_same_as_calling_the_rule_predicate(tmp_path, monkeypatch):
    # the native directory tests answer as the predicate itself does
    root = _mixed_tree(tmp_path)
    from chat.ask_codebase.tools.ignorerules import git_file_of_interest_filter
    monkeypatch.setattr(treescan_module, "git_file_of_interest_filter",
                        lambda d: (lambda p, f=git_file_of_interest_filter(d): f(p)))
    slow = treescan(str(root), "item")
    monkeypatch.undo()
    assert treescan(str(root), "item") == slow


def test_rule_predicate_that_is_not_the_native_ones_still_sees_every_file(tmp_path, monkeypatch):
    # the stock factory over a replaced predicate: hidden files must be
    # listed for it, though a search with the native rules leaves them unseen
    from chat.ask_codebase.tools import ignorerules
    write_tree(tmp_path, {".hidden/a.py": "item\n", ".b.py": "item\n", "c.py": "item\n", "d/e.py": "item\n"})
    native = treescan(str(tmp_path), "item")
    seen, predicate = [], ignorerules._is_path_of_interest

    def recording(relpath, skip_specs):
        seen.append(str(relpath))
        return predicate(relpath, skip_specs)
    monkeypatch.setattr(ignorerules, "_is_path_of_interest", recording)
    assert treescan(str(tmp_path), "item") == native
    assert sorted(seen) == [".b.py", ".hidden/a.py", "c.py", os.path.join("d", "e.py")]


class TestRanking:
    @pytest.mark.parametrize("records,expected", [
        ([("a", "abc"), ("a", "abcde"), ("b", "abcde"), ("b", "vwxyz")], ["b", "a"]),
        ([("a", "abc"), ("a", "abcde"), ("b", "abcde"), ("b", "vwxyz"), ("a", "abcdef")], ["a", "b"]),
        ([("x", "abcd"), ("y", "wxyz")], ["x", "y"]),
        ([("y", "ab"), ("x", "ab"), ("y", "cd")], ["y", "x"]),
        ([("a", ""), ("b", "")], ["a", "b"]),
        ([("a", "aa"), ("a", "a"), ("a", "bb"), ("b", "cc"), ("b", "dd"), ("b", "e")], ["a", "b"]),
        ([("a", "aa"), ("a", "aaa"), ("a", "aa"), ("b", "aaa"), ("b", "aaa")], ["b", "a"]),
        ([], []),
    ])
    def test_order(self, records, expected):
        out = [{"file_path": p, "match": m, "line": "", "line_num": "1"} for p, m in records]
        assert process_treescan_output(out) == expected

    @pytest.mark.parametrize("max_files,expected", [
        (0, []), (2, ["f0", "f1"]), (100, [f"f{i}" for i in range(11)]),
        (-1, [f"f{i}" for i in range(10)]), (-20, []), (10 ** 30, [f"f{i}" for i in range(11)]),
    ])
    def test_slicing(self, max_files, expected):
        out = [{"file_path": f"f{i}", "match": "x" * (20 - i)} for i in range(11)]
        assert process_treescan_output(out, max_files) == expected
        assert process_treescan_output(output=out, max_files=max_files) == expected

    def test_default_keeps_ten(self):
        out = [{"file_path": f"f{i}", "match": "x"} for i in range(11)]
        assert process_treescan_output(out) == [f"f{i}" for i in range(10)]

    @pytest.mark.parametrize("args,name", [
        ((None,), "output"), (((),), "output"), (([], True), "max_files"), (([], None), "max_files"),
        (([], 1.0), "max_files"),
    ])
    def test_types(self, args, name):
        with pytest.raises(TypeError, match=f'"{name}"'):
            process_treescan_output(*args)

    def test_record_errors(self):
        with pytest.raises(KeyError):
            process_treescan_output([{"match": "x"}])
        with pytest.raises(KeyError):
            process_treescan_output([{"file_path": "a"}])
        with pytest.raises(TypeError):
            process_treescan_output([{"file_path": "a", "match": 5}])

    def test_on_search_output(self, tmp_path):
        write_tree(tmp_path, {"a.py": "foo\nfoobar\n", "b.py": "foobar\nfoobar\n", "c.py": "fo\n"})
        out = treescan(str(tmp_path), "fo|foo|foobar", always)
        assert process_treescan_output(out) == ["b.py", "a.py", "c.py"]


NAMES = ["a.py", "A.PY", "Makefile", "MAKEFILE", "CMakeLists.txt", "x.tar.gz", "x.md", "x.MD",
         ".bashrc", "..py", "...", "a.", "a..py", "noext", "x.env.example", ".env.example", "x.txt",
         "Ünï.PY", "İ.py", "straße.Py", "x.ℌ", "x.pyi", "BUILD", "build.bazel", "x.h", "x.H",
         "x.bin", "x.json", "x.yml", "Dockerfile.dev", "x.py.bak", "\udcff.py", "x.\udcffy",
         "x.\u212aTS", "MAKEFİLE", "x.Ｐy", ".py", "x.py.", "x .py", "a.b.c.H", "._x.py", "x.PY~"]
DIRS = ["", "src", ".hidden", "a/.git", "a.b", "x/..y", "deep/er/still", "\udcfe", "é/.é"]


def _names_tree(root):
    files = {}
    for d in DIRS:
        for n in NAMES:
            files[os.path.join(d, n)] = "hit\n"
    for rel, text in files.items():
        p = os.path.join(os.fsencode(str(root)), os.fsencode(rel))
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(text)
    return root


@pytest.mark.usefixtures("rules_backend")
def test_native_default_tests_answer_as_the_utility_module(tmp_path, monkeypatch):
    # The hidden-path and source-code tests are made natively for the default
    # filter; calling the utility module's functions must give the same files.
    root = _names_tree(tmp_path)
    (root / ".gitignore").write_text("deep/\n!*.md\n")
    native = treescan(str(root), "hit")
    from chat.util import misc
    monkeypatch.setattr(treescan_module, "is_not_hidden", lambda p: misc.is_not_hidden(p))
    monkeypatch.setattr(treescan_module, "is_source_code", lambda s: misc.is_source_code(s))
    called = treescan(str(root), "hit")
    assert native == called
    assert native == pyref.treescan(str(root), "hit")
    assert len(native) > 20


def test_native_name_tests_on_tricky_names():
    # the same table straight through the utility module's functions and
    # through the search's own tests (one file per name, no rules)
    import tempfile
    from chat.util import misc
    with tempfile.TemporaryDirectory() as d:
        root = _names_tree(Path(d))
        got = {r["file_path"] for r in treescan(str(root), "hit")}
        for rel in (os.path.join(dd, n) for dd in DIRS for n in NAMES):
            expected = bool(misc.is_not_hidden(Path(rel)) and misc.is_source_code(rel))
            assert (rel in got) is expected, rel


@pytest.mark.parametrize("patched", ["is_not_hidden", "is_source_code", "both"])
def test_patched_utility_function_sees_the_calls_the_interpreter_makes(tmp_path, monkeypatch, patched):
    # a wrapper is no longer the utility module's own function: it gets every
    # call of the plain version, in the same order, hidden directories included
    root = _mixed_tree(tmp_path)
    from chat.util import misc
    for mod in (treescan_module, pyref):
        log = []
        for name in ("is_not_hidden", "is_source_code"):
            if patched in (name, "both"):
                real = getattr(misc, name)
                monkeypatch.setattr(mod, name, lambda p, real=real, name=name, log=log:
                                    log.append((name, str(p))) or real(p))
        monkeypatch.setattr(mod, "log", log, raising=False)
    ours = treescan(str(root), "item")
    ref = pyref.treescan(str(root), "item")
    assert ours == ref
    assert treescan_module.log == pyref.log
    assert any(".hid" in p for _, p in treescan_module.log) is (patched != "is_source_code")


def test_replaced_utility_tables_are_seen(tmp_path, monkeypatch):
    write_tree(tmp_path, {"a.zz": "hit\n", "b.py": "hit\n"})
    from chat.util import misc
    assert [r["file_path"] for r in treescan(str(tmp_path), "hit")] == ["b.py"]
    monkeypatch.setattr(misc, "_CODE_EXTENSIONS", misc._CODE_EXTENSIONS | {".zz"})
    assert sorted(r["file_path"] for r in treescan(str(tmp_path), "hit")) == ["a.zz", "b.py"]


@pytest.mark.parametrize("count,sizes,ascii_runs", [
    (300, (0, 40), []),
    (8, (9000, 40000), []),     # sequences and "\r\n" across the interpreter's read chunks
    # long plain runs, so that odd bytes fall at every place of a word-wide scan
    (200, (0, 30), [b"abcdefghijklmno", b"0123456789abcdef", b"0123456789abcdefghijklmnopqrstu"]),
])
def test_random_bytes_read_like_the_interpreter(tmp_path, count, sizes, ascii_runs):
    # decoding with undecodable bytes dropped, then universal newlines
    import random
    rng = random.Random(11)
    alphabet = [b"a", b"Z", b"\n", b"\r", b"\r\n", b" ", b"\x00", b"\xc3\xa9", b"\xe2\x82\xac",
                b"\xf0\x9f\x98\x80", b"\x80", b"\xbf", b"\xc3", b"\xe2\x82", b"\xf0\x9f", b"\xed\xa0\x80",
                b"\xc0\xaf", b"\xe0\x80\x80", b"\xf4\x90\x80\x80", b"\xf5", b"\xff", b"\xef\xbb\xbf"]
    alphabet += ascii_runs * 6
    files = {f"f{i:03d}.py": b"".join(rng.choice(alphabet) for _ in range(rng.randrange(*sizes)))
             for i in range(count)}
    write_tree(tmp_path, files)
    got = treescan(str(tmp_path), "(?s).*", always)
    expected = []
    for name in sorted(files):
        with open(tmp_path / name, "r", encoding="utf-8", errors="ignore") as f:
            expected += [(name, str(n), line) for n, line in enumerate(f, 1)]
    assert sorted((r["file_path"], r["line_num"], r["match"]) for r in got) == sorted(expected)


def test_random_patterns_same_as_the_interpreter(tmp_path):
    # the literal pre-filter never drops a line that the engine would match
    import random
    rng = random.Random(5)
    words = ["get", "Set", "value", "VALUE", "ſet", "K\u212a", "x_1", "é", "(", ")", ".", " ", "\t"]
    lines = ["".join(rng.choice(words) for _ in range(rng.randrange(0, 8))) for _ in range(400)]
    write_tree(tmp_path, {"a.py": "\n".join(lines[:200]), "b.py": "\r\n".join(lines[200:])})
    atoms = ["get", "set", "Value", "value", r"\w+", r"\(", "k", "é", ".", r"\s*", "(?i:set)", "x_1"]
    for _ in range(150):
        parts = [rng.choice(atoms) for _ in range(rng.randrange(1, 4))]
        pattern = "".join(parts)
        r = rng.random()
        if r < 0.3:
            pattern = pattern + "|" + rng.choice(atoms)
        elif r < 0.5:
            pattern = "(?i)" + pattern
        elif r < 0.6:
            pattern = "(" + pattern + ")+" + rng.choice(atoms)
        assert treescan(str(tmp_path), pattern, always) == pyref.treescan(str(tmp_path), pattern, always), pattern


def test_directory_text_with_nul_names_nothing(tmp_path, monkeypatch):
    write_tree(tmp_path, {"a/x.py": "x\n"})
    monkeypatch.chdir(tmp_path)
    assert treescan("a\0b", "x") == [] == pyref.treescan("a\0b", "x")
    assert treescan("a\0b", "x", always) == []


@pytest.mark.parametrize("target", ["/proc/sys/vm/compact_memory",  # cannot be opened for reading
                                    "/proc/self/mem"])              # opens, but reading fails
def test_file_that_cannot_be_read_is_passed_over(tmp_path, target):
    try:
        with open(target, "r", encoding="utf-8", errors="ignore") as f:
            f.read()
    except OSError:
        pass
    else:
        pytest.skip(f"{target} reads here")
    write_tree(tmp_path, {"a.py": "x\n", "c.py": "x\n"})
    os.symlink(target, tmp_path / "b.py")
    got = treescan(str(tmp_path), "x|", always)
    assert sorted(r["file_path"] for r in got) == ["a.py", "c.py"]


OTHER_UTILITY = '''
import sys
import chat.util.misc as misc

# Another utility module: same table names, other answers.
def is_not_hidden(path):
    return True

def is_source_code(path, only_code=False):
    return str(path).endswith(".zz")

misc.is_not_hidden, misc.is_source_code = is_not_hidden, is_source_code
from chat.ask_codebase.tools.treescan import treescan
print(sorted(r["file_path"] for r in treescan(sys.argv[1], "hit")))
'''


def test_default_filter_asks_whatever_utility_module_there_is(tmp_path):
    # The utility module lies outside: its answers count, not what one
    # version of it happens to do.
    import subprocess
    write_tree(tmp_path, {"a.py": "hit\n", "b.zz": "hit\n", ".c.zz": "hit\n", "Makefile": "hit\n"})
    out = subprocess.run([sys.executable, "-c", OTHER_UTILITY, str(tmp_path)], capture_output=True,
                         text=True, check=True).stdout
    assert out.strip() == "['.c.zz', 'b.zz']"


class Truth:
    """A filter answer that counts how often its truth is asked."""

    def __init__(self, value, log):
        self.value, self.log = value, log

    def __bool__(self):
        self.log.append(self.value)
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


@pytest.mark.parametrize("which", ["rules", "hidden", "source"])
def test_default_filter_answers_are_asked_for_their_truth_as_the_interpreter_asks(tmp_path, monkeypatch, which):
    write_tree(tmp_path, {"a.py": "x\n"})
    log, calls = [], []

    def answer(name, real):
        def test(p):
            calls.append(name)
            return Truth(False, log) if name == which else real(p)
        return test
    monkeypatch.setattr(treescan_module, "git_file_of_interest_filter", lambda d: answer("rules", always))
    monkeypatch.setattr(treescan_module, "is_not_hidden", answer("hidden", always))
    monkeypatch.setattr(treescan_module, "is_source_code", answer("source", always))
    assert treescan(str(tmp_path), "x") == []
    # `a and b and c` asks a falsy a or b once, the search's test asks the
    # answer once more
    assert log == ([False] if which == "source" else [False, False])
    assert calls == ["rules", "hidden", "source"][:["rules", "hidden", "source"].index(which) + 1]


class Refused(Exception):
    pass


@pytest.mark.parametrize("which", ["rules", "hidden", "source", "caller"])
def test_filter_answer_whose_truth_fails(tmp_path, monkeypatch, which):
    write_tree(tmp_path, {"a.py": "x\n", "b.py": "x\n"})
    calls = []

    def answer(name):
        def test(p):
            calls.append(name)
            return Truth(Refused(name), []) if name == which else True
        return test
    monkeypatch.setattr(treescan_module, "git_file_of_interest_filter", lambda d: answer("rules"))
    monkeypatch.setattr(treescan_module, "is_not_hidden", answer("hidden"))
    monkeypatch.setattr(treescan_module, "is_source_code", answer("source"))
    with pytest.raises(Refused, match=which):
        treescan(str(tmp_path), "x", answer("caller") if which == "caller" else None)
    assert calls[-1] == which and len(calls) == ["rules", "hidden", "source", "caller"].index(which) % 3 + 1


def test_one_path_object_for_the_tests_that_take_one(tmp_path, monkeypatch):
    write_tree(tmp_path, {"a/b.py": "x\n"})
    seen = []
    monkeypatch.setattr(treescan_module, "git_file_of_interest_filter",
                        lambda d: (lambda p: seen.append(p) or True))
    monkeypatch.setattr(treescan_module, "is_not_hidden", lambda p: seen.append(p) or True)
    monkeypatch.setattr(treescan_module, "is_source_code", lambda s: seen.append(s) or True)
    treescan(str(tmp_path), "x")
    assert seen[0] is seen[1] and seen[0] == Path("a/b.py")
    assert type(seen[2]) is str and seen[2] == os.path.join("a", "b.py")


def test_rule_predicate_gets_the_bound_path_class(tmp_path, monkeypatch):
    # relative paths are made by the module's Path, and the rule predicate
    # answers for those objects
    write_tree(tmp_path, {".gitignore": "a.py\n", "a.py": "x\n", "b.py": "x\n"})

    class Shifted(type(Path())):
        def relative_to(self, *other):
            return type(Path())("b.py" if str(self) == "a.py" else "a.py")
    monkeypatch.setattr(treescan_module, "Path", Shifted)
    assert [r["file_path"] for r in treescan(str(tmp_path), "x")] == ["a.py"]


UNREADABLE_PARTS = '''
import os, shutil, sys, tempfile
from support import reposearch_ref as pyref
from chat.ask_codebase.tools.treescan import treescan

root = tempfile.mkdtemp()
os.chmod(root, 0o755)
for rel, text in [(".gitignore", "*.log\\n"), ("a.py", "x\\n"), ("locked/.gitignore", "a.py\\n"),
                  ("locked/b.py", "x\\n"), ("open/c.py", "x\\n"), ("open/d.log", "x\\n"), ("shut.py", "x\\n")]:
    os.makedirs(os.path.join(root, os.path.dirname(rel)), mode=0o755, exist_ok=True)
    with open(os.path.join(root, rel), "w") as f:
        f.write(text)
treescan(root, "x"), pyref.treescan(root, "x")   # every module loaded before rights are dropped
os.chmod(os.path.join(root, "locked"), 0)
os.chmod(os.path.join(root, "shut.py"), 0)
as_root = os.geteuid() == 0
if as_root:   # rights are only in the way of a plain user
    os.setegid(65534)
    os.seteuid(65534)
try:
    for flt in (None, lambda p: True):
        ours, ref = treescan(root, "x", flt), pyref.treescan(root, "x", flt)
        assert ours == ref, (ours, ref)
        print(sorted(r["file_path"] for r in ours))
finally:
    if as_root:
        os.seteuid(0)
        os.setegid(0)
    os.chmod(os.path.join(root, "locked"), 0o755)
    shutil.rmtree(root)
'''


def test_directories_and_files_that_cannot_be_read(tmp_path):
    # as the recursive glob does: a directory that cannot be listed adds
    # nothing (its rule file neither), a file that cannot be opened is passed over
    import subprocess
    out = subprocess.run([sys.executable, "-c", UNREADABLE_PARTS],
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["['a.py', 'open/c.py']", "['a.py', 'open/c.py', 'open/d.log']"]


class TestLinksOutOfTheRepository:
    """A link whose target lies outside the searched tree must not turn the
    search into a reader of arbitrary files."""

    @pytest.fixture
    def repo(self, tmp_path):
        write_tree(tmp_path, {"outside/secret.py": "root:x:0:0\n", "repo/a.py": "root = 1\n",
                              "repo/sub/b.py": "root = 2\n"})
        return tmp_path / "repo"

    @pytest.mark.parametrize("target", [
        lambda t: t / "outside" / "secret.py",              # absolute
        lambda t: Path("..") / "outside" / "secret.py",      # relative, climbing out
        lambda t: Path("/etc/passwd"),
    ], ids=["absolute", "relative", "system-file"])
    @pytest.mark.parametrize("flt", [None, always], ids=["default", "caller"])
    def test_link_leaving_the_root_is_passed_over(self, repo, target, flt):
        dest = target(repo.parent)
        if not (repo / dest if not dest.is_absolute() else dest).exists():
            pytest.skip(f"{dest} is not there")
        os.symlink(dest, repo / "leak.py")
        seen = []
        got = treescan(str(repo), "root", flt and (lambda p: seen.append(str(p)) or True))
        assert sorted(r["file_path"] for r in got) == ["a.py", "sub/b.py"]
        if flt:  # still offered to the filter, like any regular file
            assert sorted(seen) == ["a.py", "leak.py", "sub/b.py"]

    def test_chain_of_links_ending_outside(self, repo):
        os.symlink(repo.parent / "outside" / "secret.py", repo / "sub" / "hop.py")
        os.symlink(Path("sub") / "hop.py", repo / "leak.py")
        assert sorted(r["file_path"] for r in treescan(str(repo), "root", always)) == ["a.py", "sub/b.py"]

    def test_links_that_stay_inside_are_searched(self, repo, tmp_path):
        os.symlink(Path("sub") / "b.py", repo / "rel.py")
        os.symlink(repo / "a.py", repo / "sub" / "abs.py")
        # the root named through a link: locations compare in real form
        os.symlink(repo, tmp_path / "alias")
        for root in (repo, tmp_path / "alias"):
            got = sorted(r["file_path"] for r in treescan(str(root), "root", always))
            assert got == ["a.py", "rel.py", "sub/abs.py", "sub/b.py"]
        # a link into the tree from a root below it still leaves that root
        got = sorted(r["file_path"] for r in treescan(str(repo / "sub"), "root", always))
        assert got == ["b.py"]


# ---------------------------------------------------------------------------
# The literal pre-filter under ignore-case: a few non-ASCII letters match
# ASCII ones on the engine, and lines holding them must still reach it.
# ---------------------------------------------------------------------------


def _engine_folds():
    """{non-ASCII character: the ASCII characters the engine matches it to
    under ignore-case}, asked of the engine for every code point."""
    some_ascii = re.compile(r"(?i)[\x00-\x7f]")
    out = {}
    for c in range(0x80, sys.maxunicode + 1):
        ch = chr(c)
        if some_ascii.fullmatch(ch):
            out[ch] = [a for a in map(chr, range(0x80)) if re.fullmatch("(?i)" + re.escape(a), ch)]
    return out


def _ascii_expansions():
    """Characters whose lower, upper or folded case is ASCII text of more
    than one letter ("ß" and "ss"): the engine folds one character at a time."""
    out = {}
    for c in range(0x80, sys.maxunicode + 1):
        ch = chr(c)
        for t in (ch.lower(), ch.upper(), ch.casefold()):
            if len(t) > 1 and t.isascii():
                out.setdefault(ch, set()).add(t.lower())
    return out


FOLDS = _engine_folds()
FOLD_LETTERS = sorted({a.lower() for targets in FOLDS.values() for a in targets})


def test_fold_table_is_the_engines():
    # the table below is built from the engine; these are the letters known
    assert {"\u017f", "\u212a", "\u0130", "\u0131"} <= set(FOLDS)
    assert all(len(t) == 2 and t[0].lower() == t[1] for t in FOLDS.values())


def _fold_patterns(lit):
    """Forms in which an ignore-case literal reaches the pre-filter."""
    return [
        "(?i)" + lit, "(?i)" + lit.upper(), "(?i)" + lit + "|vwvwv", "(?i)vw|" + lit,
        "(?i:" + lit + ")", "v*(?i:" + lit + ")", "(?i)(?:" + lit + "|vwv)q?", "(?i)(" + lit + ")+",
        # without Unicode rules the non-ASCII letters match nothing ASCII...
        "(?ia)" + lit, "(?ia)vw|" + lit,
        # ...unless a group turns them back on
        "(?ia)v*(?u:" + lit + ")",
    ]


@pytest.mark.parametrize("letter", FOLD_LETTERS)
def test_letters_that_fold_to_ascii_reach_the_engine(tmp_path, letter):
    folds = [ch for ch, targets in FOLDS.items() if letter in targets]
    # the letter first, inside and last in a literal, and alone
    literals = [letter + "qz", "q" + letter + "z", "qz" + letter, letter]
    lines = []
    for lit in literals:
        for ch in folds:
            lines += [
                lit.replace(letter, ch),
                "  x = f(" + lit.upper().replace(letter.upper(), ch) + ")",
                ch,
                lit.replace(letter, ch)[:-1] + "_",
            ]
        lines += [lit, lit.upper(), lit.replace(letter, letter.upper())]
    lines.append("plain text without any")
    text = "\n".join(lines) + "\n"
    write_tree(tmp_path, {"lf.py": text.encode(), "crlf.py": text.replace("\n", "\r\n").encode()})
    for lit in literals:
        for pattern in _fold_patterns(lit):
            got = treescan(str(tmp_path), pattern, always)
            assert got == pyref.treescan(str(tmp_path), pattern, always), pattern
            assert got, pattern


def test_one_character_at_a_time(tmp_path):
    expansions = _ascii_expansions()
    assert "\u00df" in expansions  # sharp s: "ss"
    lines = [ch + " " + ch.upper() for ch in expansions]
    write_tree(tmp_path, {"a.py": ("\n".join(lines) + "\nss\n").encode()})
    for pattern in sorted({"(?i)" + t for ts in expansions.values() for t in ts}):
        assert treescan(str(tmp_path), pattern, always) == pyref.treescan(str(tmp_path), pattern, always), pattern


@pytest.mark.parametrize("pattern", [
    "skid", "SkId", "SK\u0130D", "(?i)skid", "(?i)SKID|zzzzz", "(?i)k", "(?i)ki", "i", "(?i)s|xx", "s(?i:KI)d",
])
def test_literal_at_every_place_of_short_files(tmp_path, pattern):
    # each file holds one form of the word at one place, so that a hit at
    # every distance from the start and the end of a buffer is seen
    forms = ["skid", "SkId", "\u017fkid", "s\u212aid", "sk\u0131d", "SK\u0130D", "skix", "\u017f\u212a\u0131d"]
    files = {}
    for size in range(0, 72):
        for at in range(0, size + 1):
            form = forms[(size * 7 + at) % len(forms)]
            head = ("ab\n" * at)[:at] if size % 3 == 0 else "." * at
            files[f"f{size}_{at}.py"] = (head + form + "." * (size - at)).encode()
    write_tree(tmp_path, files)
    assert treescan(str(tmp_path), pattern, always) == pyref.treescan(str(tmp_path), pattern, always)
