"""Diff review: the token budget on the diff, the JSON-mode request and the reply."""
import json

import pytest
import tiktoken

from chat.ask_codebase.assistants import patchcritic as mod
from chat.ask_codebase.assistants.patchcritic import review_stagedelta
from support.fakellm import Reply

PROMPT = (
    "\nYou're an advanced AI code reviewer.\nGiven a user query and a diff patch, review the diff "
    "patch, summarize the changes, and address the user query.\n\nReturn a JSON object with your "
    "answer under the key 'review'.\nJSON Format Example:\n{{\n    \"review\": \"<A comprehensive "
    "review of the changes in the diff_patch addressing the user's query>\"\n}}\n\nThe user query "
    "is as follows:\n\n{user_query}\n\nHere's the diff patch between {ref1} and {ref2}:\n\n"
    "{diff_patch}\n"
)

DIFF = """diff --git a/a.py b/a.py
--- a/a.py
+++ b/a.py
@@ -1 +1 @@
-x = {1}
+x = {2}
"""


def tokens(n):
    """A text of exactly n tokens of the review model's encoding."""
    text = " hello" * n
    assert len(tiktoken.encoding_for_model("gpt-3.5-turbo-1106").encode(text)) == n
    return text


def test_constants():
    assert mod.REVIEW_MODEL == "gpt-3.5-turbo-1106"
    assert mod.review_stagedelta_prompt == PROMPT and len(PROMPT) == 450
    doc = review_stagedelta.__doc__
    assert doc.strip().startswith("Review a given git diff patch, summarize the changes, and address the user's query.")
    assert "ValueError: If the tokens of the diff_patch exceed the set token budget." in doc


def test_request_is_json_mode_with_filled_prompt(fake_llm):
    fake_llm.reply({"review": "Changes x from 1 to 2."})
    assert review_stagedelta("Is {this} safe?", "main", "HEAD~1", DIFF) == "Changes x from 1 to 2."
    (req,) = fake_llm.requests
    assert req["model"] == "gpt-3.5-turbo-1106"
    assert req["temperature"] == 0.1
    assert req["response_format"] == {"type": "json_object"}
    content = req["messages"][0]["content"]
    assert req["messages"] == [{"role": "user", "content": content}]
    assert content == PROMPT.format(user_query="Is {this} safe?", ref1="main", ref2="HEAD~1", diff_patch=DIFF)
    assert '{\n    "review": "<A comprehensive' in content and "{{" not in content
    assert "tools" not in req


@pytest.mark.parametrize("n,sent", [(0, True), (15200, True), (15201, False)])
def test_token_budget_edge(fake_llm, n, sent):
    fake_llm.reply({"review": "ok"})
    diff = tokens(n)
    if sent:
        assert review_stagedelta("q", "a", "b", diff) == "ok"
        assert fake_llm.last["messages"][0]["content"].endswith(f"between a and b:\n\n{diff}\n")
    else:
        with pytest.raises(ValueError) as exc:
            review_stagedelta("q", "a", "b", diff)
        assert str(exc.value) == "Token budget exceeded while processing diff patch"
        assert fake_llm.requests == []


def test_only_the_diff_counts(fake_llm):
    fake_llm.reply({"review": "ok"})
    assert review_stagedelta(tokens(20000), "a", "b", tokens(15200)) == "ok"


def test_empty_diff_prompt_ending(fake_llm):
    fake_llm.reply({"review": "nothing"})
    review_stagedelta("q", "v1", "v2", "")
    assert fake_llm.last["messages"][0]["content"].endswith("Here's the diff patch between v1 and v2:\n\n\n")


class TestReply:
    @pytest.mark.parametrize("reply,expected", [
        ({"summary": "x"}, ""),
        ({"review": None}, None),
        ({"review": "", "other": 1}, ""),
    ])
    def test_values(self, fake_llm, reply, expected):
        fake_llm.reply(reply)
        assert review_stagedelta("q", "a", "b", DIFF) == expected

    @pytest.mark.parametrize("reply,error", [
        ({"review": {"text": "x"}}, TypeError),
        ({"review": ["x"]}, TypeError),
        ("not json", json.JSONDecodeError),
        ("[1, 2]", AttributeError),
    ])
    def test_malformed(self, fake_llm, reply, error):
        fake_llm.reply(reply if isinstance(reply, dict) else Reply(content=reply))
        with pytest.raises(error):
            review_stagedelta("q", "a", "b", DIFF)


@pytest.mark.parametrize("args,kwargs", [
    ((None, "a", "b", "d"), {}), (("q", 1, "b", "d"), {}), (("q", "a", "b", None), {}),
    (("q", "a", "b"), {}), (("q", "a", "b", "d", "e"), {}), (("q", "a", "b"), {"diff": "d"}),
])
def test_bad_calls_make_no_request(fake_llm, args, kwargs):
    with pytest.raises(TypeError):
        review_stagedelta(*args, **kwargs)
    assert fake_llm.requests == []


def test_keywords(fake_llm):
    fake_llm.reply({"review": "r"})
    assert review_stagedelta(diff_patch=DIFF, ref2="b", ref1="a", user_query="q") == "r"


def test_special_token_text_in_diff_is_counted_as_plain_text(fake_llm):
    # A diff of tokenizer code holds such text; it is reviewed, not refused
    # with an error that looks like the budget's.
    diff = DIFF + "+EOS = '<|endoftext|>'\n"
    fake_llm.reply({"review": "adds EOS"})
    assert review_stagedelta("q", "a", "b", diff) == "adds EOS"
    assert fake_llm.last["messages"][0]["content"].endswith(f":\n\n{diff}\n")


def test_call_shape(monkeypatch):
    seen = []

    def fake(*args, **kwargs):
        seen.append((args, kwargs))
        raise RuntimeError("stop")

    monkeypatch.setattr(mod, "create_chat_completion", fake)
    with pytest.raises(RuntimeError, match="stop"):
        review_stagedelta("q", "a", "b", DIFF)
    (args, kwargs), = seen
    assert args == ()
    assert list(kwargs) == ["model", "messages", "temperature", "response_format"]
