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
