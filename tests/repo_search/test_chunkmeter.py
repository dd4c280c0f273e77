import re

import pytest

from chat.ask_codebase.tools import chunkmeter
from chat.ask_codebase.tools.chunkmeter import split_str, verify_token_list


@pytest.mark.parametrize("text,expected", [
    ("Parser.parse", ["Parser", "parse"]),
    ("os.path.join()", ["os", "path", "join"]),
    ("snake_case_name", ["snake_case_name"]),
    ("café", ["caf"]),
    ("naïve_x", ["na", "ve_x"]),
    ("a\u00a0b\tc\nd", ["a", "b", "c", "d"]),
    ("", []),
    ("()", []),
    ("...", []),
    ("__init__", ["__init__"]),
    ("x\ud800y", ["x", "y"]),          # a lone surrogate separates like any non-ASCII
    ("１２３abc", ["abc"]),             # full-width digits are not ASCII
])
def test_split_str_pieces(text, expected):
    assert split_str(text) == expected
    # the same as splitting at runs of non-identifier characters
    assert split_str(text) == [p for p in re.split("[^a-zA-Z0-9_]+", text) if p]


@pytest.mark.parametrize("bad", [None, 12, ["a"]])
def test_split_str_refuses_non_text_like_re(bad):
    with pytest.raises(TypeError):
        split_str(bad)


@pytest.mark.parametrize("tokens,expected", [
    (["`Parser.parse`"], ["parse"]),
    (["'Cache::get()'"], ["get"]),
    (["snake_case_name"], ["snake_case_name"]),
    (["self.value", "value"], ["value"]),
    (["café"], ["caf"]),
    ([], []),
    (["\"`'name'`\""], ["name"]),
    (["'a'b'"], ["b"]),                 # only the ends are stripped
    (["b", "a", "b", "`a`"], ["b", "a"]),
    (["foo()", "bar", "foo"], ["foo", "bar"]),
])
def test_verify_token_list(tokens, expected):
    before = list(tokens)
    assert verify_token_list(tokens) == expected
    assert tokens == before


@pytest.mark.parametrize("stray", ["", "()", "...", "``", "'  '", "->"])
def test_entry_without_identifier_is_dropped(stray):
    # One stray entry must not fail the whole clean-up.
    assert verify_token_list(["alpha", stray, "beta"]) == ["alpha", "beta"]
    assert verify_token_list([stray]) == []


@pytest.mark.parametrize("bad", [None, ("a",), "abc", {"a": 1}])
def test_token_list_must_be_a_list(bad):
    with pytest.raises(TypeError, match='"token_list"'):
        verify_token_list(bad)


@pytest.mark.parametrize("entry", [None, 3, ["a"]])
def test_non_text_entry_fails_when_stripped(entry):
    with pytest.raises((AttributeError, TypeError)):
        verify_token_list(["a", entry])


def test_uses_the_bound_remove_duplicates(monkeypatch):
    seen = []
    monkeypatch.setattr(chunkmeter, "remove_duplicates", lambda items: seen.append(list(items)) or items)
    assert verify_token_list(["a", "a"]) == ["a", "a"]
    assert seen == [["a", "a"]]


@pytest.mark.parametrize("result", ["a", ("a",), 3])
def test_cleaned_list_must_be_a_list(monkeypatch, result):
    monkeypatch.setattr(chunkmeter, "remove_duplicates", lambda items: result)
    with pytest.raises(TypeError, match="return value must be list"):
        verify_token_list(["a"])


def test_cleaned_list_may_be_none(monkeypatch):
    monkeypatch.setattr(chunkmeter, "remove_duplicates", lambda items: None)
    assert verify_token_list(["a"]) is None


def test_split_uses_the_bound_expression_module(monkeypatch):
    class OtherRe:
        @staticmethod
        def split(pattern, s):
            return [s.upper(), "", "tail"]
    monkeypatch.setattr(chunkmeter, "re", OtherRe)
    assert split_str("a.b") == ["A.B", "tail"]
    assert verify_token_list(["a.b"]) == ["tail"]


def test_every_entry_stripped_before_any_is_split(monkeypatch):
    log = []

    class Entry(str):
        def strip(self, chars=None):
            log.append(("strip", str(self)))
            return str.strip(self, chars)
    monkeypatch.setattr(chunkmeter, "split_str", lambda s: log.append(("split", s)) or [s + "!"])
    assert verify_token_list([Entry("`a`"), Entry("b")]) == ["a!", "b!"]
    assert log == [("strip", "`a`"), ("strip", "b"), ("split", "a"), ("split", "b")]
