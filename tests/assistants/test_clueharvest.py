import json

import pytest

from chat.ask_codebase.assistants import clueharvest as mod
from chat.ask_codebase.assistants.clueharvest import clueharvest
from support import assist_prompts


def test_constants():
    assert mod.clueharvest_prompt == assist_prompts.CLUEHARVEST
    assert len(mod.clueharvest_prompt) == 2566
    assert mod.EXTRACT_PATTERN_MODEL == "gpt-4-1106-preview"


@pytest.mark.parametrize("question", [
    "Where is update_user defined?",
    "Why does {'a': 1}.get('b') return None in parse_args?",  # braces pass unchanged
    "{question} {{x}} }{",
])
def test_request(fake_llm, question):
    fake_llm.reply({"pattern": "update_user"})
    assert clueharvest(question) == "update_user"
    req = fake_llm.last
    assert req["model"] == "gpt-4-1106-preview"
    assert req["temperature"] == 0.1
    assert req["response_format"] == {"type": "json_object"}
    assert req["messages"] == [
        {"role": "user", "content": assist_prompts.CLUEHARVEST.format(question=question)}]
    assert f"\n'{question}'\n" in req["messages"][0]["content"]
    assert len(fake_llm.requests) == 1


def test_call_shape(recorded_calls):
    calls = recorded_calls(mod, json.dumps({"pattern": "x"}))
    clueharvest(question="q")
    (args, kwargs), = calls
    assert args == ()  # no client: the shared layer makes its own
    assert list(kwargs) == ["model", "messages", "temperature", "response_format"]


@pytest.mark.parametrize("reply,expected", [
    ({"pattern": "(?i)azure|devops"}, "(?i)azure|devops"),
    ({"pattern": ""}, ""),
    ({}, ""),
    ({"pattern": None}, None),
    ({"pattern": "x", "other": 1}, "x"),
])
def test_answers(fake_llm, reply, expected):
    fake_llm.reply(reply)
    assert clueharvest("q") == expected


@pytest.mark.parametrize("reply,error", [
    ("not json", json.JSONDecodeError),
    ({"pattern": 3}, TypeError),
    ({"pattern": ["a"]}, TypeError),
    ([{"pattern": "a"}], AttributeError),
    ('"text"', AttributeError),
])
def test_malformed_answers(fake_llm, reply, error):
    fake_llm.reply(reply)
    with pytest.raises(error):
        clueharvest("q")


def test_service_error_passes_on(fake_llm):
    import openai
    fake_llm.fail(400)
    with pytest.raises(openai.BadRequestError):
        clueharvest("q")


@pytest.mark.parametrize("args,kwargs", [((None,), {}), ((b"q",), {}), ((),{}), (("a", "b"), {}),
                                         ((), {"question": 1})])
def test_argument_errors(fake_llm, args, kwargs):
    with pytest.raises(TypeError):
        clueharvest(*args, **kwargs)
    assert fake_llm.requests == []


def test_str_subclass_refused(fake_llm):
    class S(str):
        pass
    with pytest.raises(TypeError, match='"question"'):
        clueharvest(S("q"))


@pytest.mark.parametrize("template,expected", [
    ("{question} {{x}}", "a{b} {x}"),
    ("{question!r}|{question:>6}", "'a{b}'|  a{b}"),
    ("{missing}", KeyError),
    ("x { question }", KeyError),
    ("{question", ValueError),
    ("}", ValueError),
])
def test_template_is_filled_as_str_format_would(fake_llm, monkeypatch, template, expected):
    # The template is read when the call is made, so a replaced one takes effect.
    monkeypatch.setattr(mod, "clueharvest_prompt", template)
    fake_llm.reply({"pattern": ""})
    if isinstance(expected, str):
        clueharvest("a{b}")
        assert fake_llm.last["messages"][0]["content"] == expected == template.format(question="a{b}")
    else:
        with pytest.raises(expected):
            clueharvest("a{b}")
        assert fake_llm.requests == []
