from types import SimpleNamespace

import pytest

from chat.evaluation.qa.evaluator import correctness, rating
from chat.evaluation.qa.evaluator.base import EvalResult, Evaluator
from chat.evaluation.qa.evaluator.correctness import Correctness
from chat.evaluation.qa.evaluator.rating import Rating
from chat.evaluation.qa.inquirybank import QACase

CASE = QACase(id="1", question="What does main do?", reference_answer="It starts the server.")


def test_descriptions():
    assert issubclass(Rating, Evaluator) and issubclass(Correctness, Evaluator)
    assert Rating().description == "Score the answer based on the reference answer (0-10)"
    assert Correctness().description == "Evaluate if the answer to the question is correct"


@pytest.mark.parametrize("score, value", [("0", 0), ("10", 10), (" 6", 6)])
def test_rating_gives_the_judge_score(fake_llm, score, value):
    fake_llm.reply(score, "Misses the point.")
    result = Rating().evaluate("It prints hello.", CASE)
    assert isinstance(result, EvalResult)
    assert (result.value, result.reason) == (value, "Misses the point.")
    assert type(result.value) is int
    ask = fake_llm.requests[0]["messages"][-1]["content"]
    assert "TEXT: It prints hello.\n---\nReference Answer: It starts the server.\n" in ask


def test_rating_score_that_is_not_a_number_fails(fake_llm):
    fake_llm.reply("ten", "r")
    with pytest.raises(ValueError):
        Rating().evaluate("x", CASE)


@pytest.mark.parametrize("answer, value", [("YES", True), ("NO", False), ("yes", False), ("Yes", False)])
def test_correctness_puts_prediction_first_and_always_asks_a_reason(fake_llm, answer, value):
    fake_llm.reply(answer, "Because.")
    result = Correctness().evaluate(prediction="It starts the server on 8080.", case=CASE)
    assert (result.value, result.reason) == (value, "Because.")
    assert result.value is value
    assert len(fake_llm.requests) == 2
    ask = fake_llm.requests[0]["messages"][-1]["content"]
    assert ("QUESTION: Does TEXT1 contain the meaning of TEXT2?\n---\n"
            "TEXT1: It starts the server on 8080.\n---\nTEXT2: It starts the server.\n") in ask


@pytest.mark.parametrize("cls", [Rating, Correctness])
@pytest.mark.parametrize("prediction", [None, 3, b"bytes"])
def test_prediction_must_be_text(fake_llm, cls, prediction):
    with pytest.raises(TypeError, match='"prediction"'):
        cls().evaluate(prediction, CASE)
    assert fake_llm.requests == []


@pytest.mark.parametrize("cls", [Rating, Correctness])
def test_wrong_argument_count(cls):
    with pytest.raises(TypeError):
        cls().evaluate("answer")
    with pytest.raises(TypeError):
        cls().evaluate("answer", CASE, "extra")


@pytest.mark.parametrize("module, judge, cls", [(rating, "scorecall", Rating),
                                                (correctness, "duelverdict", Correctness)])
def test_any_case_with_a_reference_answer_serves(monkeypatch, module, judge, cls):
    calls = []
    monkeypatch.setattr(module, judge, lambda *args: calls.append(args) or (1, "why"))
    result = cls().evaluate("pred", SimpleNamespace(reference_answer="ref"))
    assert (result.value, result.reason) == (1, "why")
    assert calls[0][-2:] == ("pred", "ref")


@pytest.mark.parametrize("module, judge, cls", [(rating, "scorecall", Rating),
                                                (correctness, "duelverdict", Correctness)])
@pytest.mark.parametrize("judged, error", [((1, "a", "b"), ValueError), ((1,), ValueError), (5, TypeError)])
def test_judge_result_must_be_a_pair(monkeypatch, module, judge, cls, judged, error):
    monkeypatch.setattr(module, judge, lambda *args: judged)
    with pytest.raises(error, match="unpack"):
        cls().evaluate("pred", CASE)
