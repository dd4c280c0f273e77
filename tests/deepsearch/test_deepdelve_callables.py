"""The deep search's functions as a caller sees them: names, signatures,
argument binding, unpacking of what its collaborators give back, and texts
the interpreter accepts that are not valid UTF-8."""

import inspect
import os
from typing import List, Optional

import pytest

from chat.ask_codebase.tools import deepdelve as dd
from chat.ask_codebase.tools.deepdelve import DFSMode, DFSNode

EMPTY = inspect.Parameter.empty


@pytest.mark.parametrize("name,params", [
    ("deepdelve", [("question", EMPTY), ("root_path", EMPTY), ("dfs_mode", DFSMode.File),
                   ("dfs_depth", None), ("dfs_max_visit", None),
                   ("docinspect_model_name", "gpt-4-1106-preview"), ("verbose", True)]),
    ("_dfs_init_nodes", [("question", EMPTY), ("root_path", EMPTY), ("printer", EMPTY)]),
    ("_dfs_visit_node", [("node", EMPTY), ("question", EMPTY), ("root_path", EMPTY),
                         ("accumulated_knowledge", EMPTY), ("dfs_mode", EMPTY),
                         ("docinspect_model_name", EMPTY), ("printer", EMPTY)]),
    ("get_definition_files", [("tokens", EMPTY), ("current_relpath", EMPTY), ("root_path", EMPTY)]),
])
def test_functions_read_like_the_modules_own(name, params):
    fn = getattr(dd, name)
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, name, dd.__name__)
    sig = inspect.signature(fn)
    assert [(p.name, p.default) for p in sig.parameters.values()] == params
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())


def test_annotations_of_the_checked_parameters():
    hints = dd.deepdelve.__annotations__
    assert (hints["question"], hints["dfs_depth"], hints["dfs_max_visit"]) == (
        str, Optional[int], Optional[int])
    assert dd.get_definition_files.__annotations__["tokens"] == List[str]


@pytest.mark.parametrize("call,message", [
    (lambda: dd.deepdelve("q"), "missing a required argument: 'root_path'"),
    (lambda: dd.deepdelve("q", "/r", DFSMode.File, None, None, "m", True, 1),
     "too many positional arguments"),
    (lambda: dd.deepdelve("q", "/r", mode=DFSMode.File), "unexpected keyword argument 'mode'"),
    (lambda: dd.get_definition_files(["a"], "x.py"), "missing a required argument: 'root_path'"),
    (lambda: dd._dfs_init_nodes("q", "/r"), "missing a required argument: 'printer'"),
])
def test_wrong_calls_fail_as_for_any_function(call, message, printed):
    with pytest.raises(TypeError, match=message):
        call()
    assert printed.calls == []


@pytest.mark.parametrize("answer,error,message", [
    ((True, False, "K"), ValueError, r"not enough values to unpack \(expected 4, got 3\)"),
    ((True, False, "K", [], 5), ValueError, r"too many values to unpack \(expected 4\)"),
    (None, TypeError, "cannot unpack non-iterable NoneType object"),
])
def test_visit_answer_is_unpacked_into_four(monkeypatch, printed, answer, error, message):
    monkeypatch.setattr(dd, "_dfs_init_nodes", lambda question, root_path, printer: ["a.py"])
    monkeypatch.setattr(dd, "_dfs_visit_node", lambda **kw: answer)
    with pytest.raises(error, match=message):
        dd.deepdelve("q", "/r")


def test_definition_pair_that_is_no_pair(monkeypatch, tmp_path):
    monkeypatch.setattr(dd, "find_definitions", lambda abspath, token: [7])
    with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
        dd.get_definition_files(["helper"], "a.py", str(tmp_path))


# A directory name that is not UTF-8 reaches the interpreter with its bytes
# escaped as lone surrogates; joining such text must work as in the
# interpreter, whatever the printer then does with it.
ODD = os.fsdecode(b"caf\xe9")


class TestTextsThatAreNotUtf8:
    def test_parameter_and_walk_trace(self, monkeypatch, printed):
        root = "/repos/" + ODD
        monkeypatch.setattr(dd, "_dfs_init_nodes", lambda question, root_path, printer: ["a.py"])
        monkeypatch.setattr(dd, "_dfs_visit_node",
                            lambda **kw: (True, True, "K " + ODD, []))

        assert dd.deepdelve("q " + ODD, root, dfs_depth=2) == (["a.py"], "K " + ODD)

        lines = [c[1] for c in printed.calls]
        assert "question: q " + ODD in lines and "root_path: " + root in lines
        assert "\ndeepdelve visiting: a.py, depth: 1 / 2" in lines

    def test_step_block_of_a_skipped_file(self, monkeypatch, printed):
        monkeypatch.setattr(dd, "docinspect", lambda **kw: None)
        value = ODD + ".py"
        out = dd._dfs_visit_node(node=DFSNode(value, 1), question="q", root_path="/r",
                                 accumulated_knowledge="K", dfs_mode=DFSMode.File,
                                 docinspect_model_name="m", printer=printed())
        assert out == (False, False, "K", [])
        assert [c[1] for c in printed.calls] == [
            "\n\n```Step\n# Analyzing " + value + "\n",
            "\nSkip reading " + value + " due to exceeding max token.\n```"]
