import pytest

from chat.evaluation.qa.evaluator.llm_helper import conf
from chat.evaluation.qa.evaluator.llm_helper.conf import guidance

TEMPLATE = (
    "{{#system~}}\n{{llm.default_system_prompt}}\n{{~/system}}\n"
    "{{#user~}}\n  {{ask}}  \n{{~/user}}\n"
    "{{#assistant~}}\n{{gen 'reply' temperature=0 max_tokens=3}}\n{{~/assistant}}\n"
    "{{#if (equal reply 'MORE')~}}{{#user}}Go on.{{/user}}"
    "{{#assistant}}{{gen 'more' temperature=0 max_tokens=9}}{{/assistant}}{{/if}}"
)


@pytest.fixture
def llm(fake_llm, monkeypatch):
    monkeypatch.setattr(conf, "llm", conf.LLM("m", "SP"))
    return fake_llm


def test_values_are_not_trimmed_and_defaults_stay_with_the_program(llm):
    program = guidance(TEMPLATE, ask="default")
    llm.reply("MORE", "rest")
    result = program(ask=" padded\n", silent=True)

    assert llm.requests[1]["messages"] == [
        {"role": "system", "content": "SP"},
        {"role": "user", "content": " padded\n"},
        {"role": "assistant", "content": "MORE"},
        {"role": "user", "content": "Go on."},
    ]
    assert (result["reply"], result.get("more"), result.get("absent")) == ("MORE", "rest", None)
    assert program.variables == {"ask": "default"}

    llm.reply("DONE")
    second = program(silent=True)
    assert llm.requests[2]["messages"][1]["content"] == "default"
    assert second.get("more") is None and len(llm.requests) == 3


def test_not_silent_shows_the_conversation(llm, capsys):
    llm.reply("DONE")
    guidance(TEMPLATE)(ask="hi", silent=False)
    assert capsys.readouterr().out == "system: SP\nuser: hi\nassistant: DONE\n"


def test_undefined_variable_fails_before_any_request(llm):
    with pytest.raises(KeyError, match="ask"):
        guidance(TEMPLATE)(silent=True)
    assert llm.requests == []


@pytest.mark.parametrize("template", ["{{#user}}x", "{{#user}}x{{/assistant}}", "{{#loop}}{{/loop}}",
                                      "{{#user}}{{gen 'x'}}{{/user}}"])
def test_malformed_templates_are_refused(llm, template):
    with pytest.raises(conf.TemplateError):
        guidance(template)(silent=True)
    assert llm.requests == []
