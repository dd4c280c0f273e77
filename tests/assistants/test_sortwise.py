import json

import pytest

from chat.ask_codebase.assistants import sortwise as mod
from chat.ask_codebase.assistants.docinspect import RecommendedToken
from chat.ask_codebase.assistants.sortwise import sortwise
from chat.util.printer import Printer, PrintTarget
from support import assist_prompts

TOKENS = [RecommendedToken(token="a", reason="r1"), RecommendedToken(token="b", reason="r2 {x}")]
FILES = ["src/x.py", "lib/y.py", "z.md"]


def result(*pairs):
    return {"result": [{"item": i, "relevance": r} for i, r in pairs]}


def test_constants():
    assert mod.RERANK_MODEL == "gpt-3.5-turbo-1106"
    assert mod.rerank_token_prompt == assist_prompts.RERANK_TOKEN
    assert len(mod.rerank_token_prompt) == 950
    assert mod.rerank_file_prompt == assist_prompts.RERANK_FILE
    assert len(mod.rerank_file_prompt) == 860


class TestRequest:
    def test_tokens(self, fake_llm):
        fake_llm.reply(result(("b", 8), ("a", 3)))
        assert sortwise("Why {x}?", "know {k}", TOKENS) == [("b", 8), ("a", 3)]
        req = fake_llm.last
        assert req["model"] == "gpt-3.5-turbo-1106"
        assert req["temperature"] == 0.1
        assert req["response_format"] == {"type": "json_object"}
        expected = assist_prompts.RERANK_TOKEN.format(
            tokens="- a | r1\n- b | r2 {x}\n", question="Why {x}?", accumulated_knowledge="know {k}")
        assert req["messages"] == [{"role": "user", "content": expected}]
        assert "- b | r2 {x}\n\nQuestion: Why {x}?\n" in expected

    def test_files(self, fake_llm):
        fake_llm.reply(result(("lib/y.py", 9), ("src/x.py", 2)))
        got = sortwise(question="q", knowledge="k", items=FILES, item_type="file")
        assert got == [("lib/y.py", 9), ("src/x.py", 2)]
        expected = assist_prompts.RERANK_FILE.format(
            files="- src/x.py\n- lib/y.py\n- z.md\n", question="q", accumulated_knowledge="k")
        assert fake_llm.last["messages"] == [{"role": "user", "content": expected}]

    def test_str_subclass_is_a_file(self, fake_llm):
        class P(str):
            pass
        fake_llm.reply(result(("a.py", 5)))
        assert sortwise("q", "k", [P("a.py")], "file") == [("a.py", 5)]

    def test_call_shape(self, recorded_calls):
        calls = recorded_calls(mod, json.dumps(result(("a", 1))))
        sortwise("q", "k", TOKENS)
        (args, kwargs), = calls
        assert args == ()
        assert list(kwargs) == ["model", "messages", "response_format", "temperature"]


class TestResult:
    @pytest.mark.parametrize("reply,expected", [
        (result(("z.md", 9), ("src/x.py", 2)), [("z.md", 9), ("src/x.py", 2)]),
        (result(), []),
        (result(("src/x.py", "high"), ("lib/y.py", 11)), [("src/x.py", "high"), ("lib/y.py", 11)]),
        (result(("src/x.py", 3), ("src/x.py", 1)), [("src/x.py", 3), ("src/x.py", 1)]),
        # What was not offered is dropped: an invented path must never be read.
        (result(("../../etc/passwd", 10), ("src/x.py", 7), ("new.py", 5), ("lib/y.py", 4)),
         [("src/x.py", 7), ("lib/y.py", 4)]),
        (result(("x.py", 9), ("y.py", 2)), []),
        (result(("./src/x.py", 9), (None, 3), (["src/x.py"], 2)), []),
    ])
    def test_files_in_model_order(self, fake_llm, reply, expected):
        fake_llm.reply(reply)
        assert sortwise("q", "k", FILES, "file") == expected

    def test_invented_tokens_dropped(self, fake_llm):
        fake_llm.reply(result(("c", 9), ("b", 5), ("r1", 4), ("a", 1)))
        assert sortwise("q", "k", TOKENS, "token") == [("b", 5), ("a", 1)]

    @pytest.mark.parametrize("reply,error", [
        ("not json", json.JSONDecodeError),
        ({"ranking": []}, KeyError),
        ({"result": [{"item": "src/x.py"}]}, KeyError),
        ({"result": [{"relevance": 3}]}, KeyError),
        ([{"item": "src/x.py", "relevance": 1}], TypeError),
        ({"result": [1]}, TypeError),
        ({"result": 3}, TypeError),
    ])
    def test_malformed_replies(self, fake_llm, reply, error):
        fake_llm.reply(reply)
        with pytest.raises(error):
            sortwise("q", "k", FILES, "file")

    def test_unknown_item_still_checked_for_keys(self, fake_llm):
        fake_llm.reply({"result": [{"item": "invented.py"}]})
        with pytest.raises(KeyError):
            sortwise("q", "k", FILES, "file")


class TestChecks:
    def test_empty_items_make_no_request(self, fake_llm, printer):
        assert sortwise("q", "k", [], "file", printer) == []
        assert fake_llm.requests == []
        assert printer.calls == [("dev", "Reranking file...", "blue", False),
                                 ("dev", "items: []", None, False)]

    @pytest.mark.parametrize("items,item_type,message", [
        ([TOKENS[0]], "file", "items must be a list of str when item_type is 'file'"),
        (["a.py", 3], "file", "items must be a list of str when item_type is 'file'"),
        (["parse"], "token",
         "items must be a list of RecommendedToken objects when item_type is 'token'"),
    ])
    def test_wrong_kind_of_item(self, fake_llm, printer, items, item_type, message):
        with pytest.raises(AssertionError) as err:
            sortwise("q", "k", items, item_type, printer)
        assert str(err.value) == message
        assert fake_llm.requests == []
        assert [c[1] for c in printer.calls] == [f"Reranking {item_type}...", f"items: {items!r}"]

    @pytest.mark.parametrize("item_type", ["files", "Token", ""])
    def test_item_type(self, fake_llm, printer, item_type):
        with pytest.raises(AssertionError) as err:
            sortwise("q", "k", FILES, item_type, printer)
        assert str(err.value) == "item_type must be either 'token' or 'file'"
        assert printer.calls == [] and fake_llm.requests == []

    @pytest.mark.parametrize("kwargs,name", [
        ({"question": None}, "question"), ({"knowledge": None}, "knowledge"),
        ({"items": tuple(FILES)}, "items"), ({"items": None}, "items"),
        ({"item_type": None}, "item_type"),
    ])
    def test_argument_types(self, fake_llm, printer, kwargs, name):
        args = dict(question="q", knowledge="k", items=FILES, item_type="file", printer=printer)
        args.update(kwargs)
        with pytest.raises(TypeError, match=f'"{name}"'):
            sortwise(**args)
        assert printer.calls == []

    def test_argument_count(self):
        with pytest.raises(TypeError):
            sortwise("q", "k")
        with pytest.raises(TypeError):
            sortwise("q", "k", [], "file", None, "extra")


class TestTrace:
    def test_lines_and_colours(self, fake_llm, printer):
        fake_llm.reply(result(("lib/y.py", 9), ("invented.py", 8)))
        got = sortwise("q", "k", FILES, "file", printer)
        assert printer.calls == [
            ("dev", "Reranking file...", "blue", False),
            ("dev", "items: ['src/x.py', 'lib/y.py', 'z.md']", None, False),
            ("dev", "reranked_items:", "green", False),
            ("dev", [("lib/y.py", 9)], None, False),
        ]
        assert printer.calls[-1][1] == got

    def test_token_items_printed_in_their_standard_form(self, fake_llm, printer):
        fake_llm.reply(result(("a", 2)))
        sortwise("q", "k", TOKENS, printer=printer)
        assert printer.calls[0][1] == "Reranking token..."
        assert printer.calls[1][1] == "items: " + str(TOKENS)

    def test_no_printer_no_trace(self, fake_llm, capsys):
        fake_llm.reply(result(("a", 2)))
        sortwise("q", "k", TOKENS)
        assert capsys.readouterr().out == ""

    @pytest.mark.parametrize("target,shown", [(PrintTarget.Developer, True),
                                              (PrintTarget.User, False)])
    def test_real_printer(self, fake_llm, capsys, target, shown):
        fake_llm.reply(result(("z.md", 4)))
        sortwise("q", "k", FILES, "file", Printer(target))
        out = capsys.readouterr().out
        expected = ("Reranking file...\nitems: ['src/x.py', 'lib/y.py', 'z.md']\n"
                    "reranked_items:\n[('z.md', 4)]\n")
        assert out == (expected if shown else "")


def test_paths_with_undecodable_bytes_reach_trace_and_prompt(printer, recorded_calls):
    # os.fsdecode gives lone surrogates for such bytes of a file name.
    path = "src/caf\udce9.py"
    calls = recorded_calls(mod, json.dumps(result((path, 6))))
    assert sortwise("q", "k", [path], "file", printer) == [(path, 6)]
    assert printer.calls[1][1] == f"items: {[path]!r}"
    (_, kwargs), = calls
    assert f"\n- {path}\n\nQuestion: q\n" in kwargs["messages"][0]["content"]
