"""Symbol locations in one file, and the tool object agents receive."""
import inspect
import json
import os
import re
import subprocess
import sys
import textwrap
from typing import List, Optional, Tuple

import pytest
from langchain_core.tools import StructuredTool
from langchain_core.utils.function_calling import convert_to_openai_tool

from chat.ask_codebase.tools import pinpoint as mod
from chat.ask_codebase.tools.pinpoint import pinpoint, pinpoint_func, split_tokens

TOOL_DOC = (
    "\n    Find the locations (line, character) of a symbol in a file.\n"
    "    Line and character numbers are 1-based.\n\n"
    "    This tool accepts 2 required parameters and 1 optional parameter:\n"
    "      - name: The name of the symbol to find.\n"
    "      - abspath: The absolute path to the file to search.\n"
    "      - line_numbers: The line numbers to search for the symbol.\n"
    "                      If None, search the entire file.\n\n"
    "    Return a list of tuples, each tuple containing the line and character number of a match.\n"
    "    "
)


@pytest.fixture
def src(tmp_path):
    def make(text):
        path = tmp_path / "f.py"
        path.write_text(text)
        return str(path)
    return make


class TestSplitTokens:
    @pytest.mark.parametrize("text,expected", [
        ("foo.bar foo(x)\n", {"foo": [1, 9], "bar": [5], "x": [13]}),
        ("foo_bar foobar Foo", {"foo_bar": [1], "foobar": [9], "Foo": [16]}),
        ("\tx = 42 + x2", {"x": [2], "42": [6], "x2": [11]}),
        ("élan = naïve·ü", {"élan": [1], "naïve": [8], "ü": [14]}),
        ("  ,;  ", {}),
        ("", {}),
    ])
    def test_tokens_and_columns(self, text, expected):
        result = split_tokens(text)
        assert result == expected
        assert list(result) == list(expected)  # first-occurrence order

    def test_word_characters_are_the_host_regex_ones(self):
        # every code point of the first planes, each between two blanks and
        # glued to a letter, against the host's own tokenizer
        text = " ".join(chr(c) + "a" + chr(c) for c in range(1, 0x30000, 7) if not 0xD800 <= c < 0xE000)
        expected = {}
        for m in re.finditer(r"\b\w+\b", text):
            expected.setdefault(m.group(), []).append(m.start() + 1)
        assert split_tokens(text) == expected

    def test_doc_and_type(self):
        assert split_tokens.__doc__ == (
            "\n    Split a line of text into tokens.\n    Return a dictionary of token -> character numbers.\n\n"
            "    Not a perfect implementation, but may be enough for now.\n    ")
        with pytest.raises(TypeError, match="text"):
            split_tokens(None)


class TestPinpointFunc:
    @pytest.mark.parametrize("text,name,expected", [
        ("foo = foo + 1\n", "foo", [(1, 1), (1, 7)]),
        ("foobar foo_bar Foo\n", "foo", []),
        ("foo.bar\nx = foo(x)\n", "foo", [(1, 1), (2, 5)]),
        ("\tfoo()\n", "foo", [(1, 2)]),
        ("x = 42\ny = 420 + 42\n", "42", [(1, 5), (2, 11)]),
        ("foo.bar\n", "foo.bar", []),
        ("a b\n", "", []),
        ("", "foo", []),
        ("a\r\nfoo\rfoo\n", "foo", [(2, 1), (3, 1)]),  # universal line ends
        ("x\n" * 3 + "no newline foo", "foo", [(4, 12)]),
    ])
    def test_locations(self, src, text, name, expected):
        assert pinpoint_func(name, src(text)) == expected

    @pytest.mark.parametrize("line_numbers,expected", [
        (None, [(1, 1), (2, 3), (3, 1)]),
        ([], [(1, 1), (2, 3), (3, 1)]),
        ([2], [(2, 3)]),
        ([3, 1, 3], [(1, 1), (3, 1)]),
        ([7, 8], []),
        (["2"], []),  # compared by equality: text never selects a line
    ])
    def test_line_filter(self, src, line_numbers, expected):
        path = src("foo\n  foo\nfoo\n")
        assert pinpoint_func("foo", path, line_numbers) == expected
        assert pinpoint_func(name="foo", abspath=path, line_numbers=line_numbers) == expected

    def test_result_shape(self, src):
        (loc,) = pinpoint_func("x", src("x\n"))
        assert type(loc) is tuple and all(type(v) is int for v in loc)

    @pytest.mark.parametrize("args,kwargs,name", [
        ((None, "/x"), {}, "name"), (("foo", None), {}, "abspath"),
        (("foo", "/x", (1, 2)), {}, "line_numbers"), (("foo", "/x"), {"line_numbers": {1}}, "line_numbers"),
    ])
    def test_type_errors_before_open(self, args, kwargs, name):
        with pytest.raises(TypeError, match=name):
            pinpoint_func(*args, **kwargs)

    def test_unhashable_entry_fails_before_open(self, tmp_path):
        with pytest.raises(TypeError, match="unhashable"):
            pinpoint_func("foo", str(tmp_path / "missing"), [[1]])

    def test_file_errors(self, tmp_path):
        with pytest.raises(FileNotFoundError):
            pinpoint_func("foo", str(tmp_path / "missing"))
        bad = tmp_path / "bad.bin"
        bad.write_bytes(b"foo \xff\xfe\n")
        with pytest.raises(UnicodeDecodeError):
            pinpoint_func("foo", str(bad))

    @pytest.mark.parametrize("args", [("foo",), ("foo", "/x", None, "extra")])
    def test_argument_count(self, args):
        with pytest.raises(TypeError):
            pinpoint_func(*args)


LOCATE_IN_CHILD = """
import json, resource, sys
# a read that never ends must fail here, not exhaust the machine
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
from chat.ask_codebase.tools.pinpoint import pinpoint_func
try:
    print(repr(pinpoint_func("foo", sys.argv[1])))
except OSError as e:
    print(json.dumps([type(e).__name__, e.filename, str(e)]))
"""


def make_special(tmp_path, kind):
    path = tmp_path / "f.py"
    target = tmp_path / "fifo"
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "link to fifo":
        os.mkfifo(target)
        os.symlink(target, path)
    elif kind == "directory":
        path.mkdir()
    else:  # a link to a device
        os.symlink(kind.split()[-1], path)
    return str(path)


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes and device files")
class TestNotARegularFile:
    """The path comes from a model: only regular files are read; a pipe or
    device is refused before anything is read. Run in a child with a time-out
    so that a read that blocks or never ends fails the test instead of the
    suite."""

    @pytest.mark.parametrize("kind, error", [
        ("fifo", "OSError"),
        ("link to fifo", "OSError"),
        ("link to /dev/zero", "OSError"),
        ("link to /dev/null", "OSError"),
        ("directory", "IsADirectoryError"),
    ])
    def test_refused_naming_the_path_as_given(self, tmp_path, kind, error):
        path = make_special(tmp_path, kind)
        out = subprocess.run([sys.executable, "-c", LOCATE_IN_CHILD, path],
                             capture_output=True, text=True, timeout=30)
        assert out.returncode == 0, out.stderr
        name, filename, text = json.loads(out.stdout)
        assert (name, filename) == (error, path)
        assert repr(path) in text

    def test_link_to_a_regular_file_is_read(self, tmp_path, src):
        link = tmp_path / "link.py"
        os.symlink(src("foo = 1\n"), link)
        assert pinpoint_func("foo", str(link)) == [(1, 1)]


class TestTool:
    def test_function_is_introspectable(self):
        sig = inspect.signature(pinpoint_func)
        assert str(sig) == ("(name: str, abspath: str, line_numbers: Optional[List[int]] = None)"
                            " -> List[Tuple[int, int]]")
        assert pinpoint_func.__name__ == "pinpoint_func"
        assert pinpoint_func.__doc__ == TOOL_DOC
        assert pinpoint_func.__annotations__ == {
            "name": str, "abspath": str, "line_numbers": Optional[List[int]],
            "return": List[Tuple[int, int]]}

    def test_tool_name_description_schema(self):
        assert isinstance(pinpoint, StructuredTool)
        assert mod.pinpoint is pinpoint and pinpoint.func is pinpoint_func
        assert pinpoint.name == "pinpoint"
        assert pinpoint.description == textwrap.dedent(TOOL_DOC).strip()
        schema = convert_to_openai_tool(pinpoint)["function"]
        assert schema["name"] == "pinpoint"
        assert schema["parameters"] == {
            "type": "object",
            "properties": {
                "name": {"type": "string"},
                "abspath": {"type": "string"},
                "line_numbers": {"anyOf": [{"items": {"type": "integer"}, "type": "array"},
                                           {"type": "null"}], "default": None},
            },
            "required": ["name", "abspath"],
        }

    def test_tool_calls_the_function(self, src):
        path = src("def foo():\n    return foo\n")
        assert pinpoint.invoke({"name": "foo", "abspath": path}) == [(1, 5), (2, 12)]
        assert pinpoint.invoke({"name": "foo", "abspath": path, "line_numbers": [2]}) == [(2, 12)]
