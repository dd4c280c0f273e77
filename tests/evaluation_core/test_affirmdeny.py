import pytest

from chat.evaluation.qa.evaluable.affirmdeny import NoWoman, YesWoman
from chat.evaluation.qa.evaluable.base import EvaluableQA


@pytest.mark.parametrize("cls, answer", [(YesWoman, "Yes"), (NoWoman, "No")])
@pytest.mark.parametrize("question", ["", "Why?\nAnd how?", "Warum läuft das nicht? 为什么"])
def test_same_answer_to_every_question(fake_llm, cls, answer, question):
    subject = cls()
    subject.set_repo_dir("/some/repo")
    assert subject.predict(question) == (answer, {})
    assert subject.predict(question=question) == (answer, {})
    assert fake_llm.requests == []


@pytest.mark.parametrize("cls", [YesWoman, NoWoman])
def test_extra_map_is_fresh_per_call(cls):
    subject = cls()
    subject.set_repo_dir(None)
    first = subject.predict("q")[1]
    first["changed"] = True
    assert subject.predict("q")[1] == {}


@pytest.mark.parametrize("cls", [YesWoman, NoWoman])
@pytest.mark.parametrize("call", [lambda s: s.predict(None), lambda s: s.predict(b"q"),
                                  lambda s: s.predict(), lambda s: s.predict("a", "b")])
def test_bad_calls_raise_type_error(cls, call):
    with pytest.raises(TypeError):
        call(cls())


def test_question_that_is_not_text_is_named():
    with pytest.raises(TypeError, match='"question"'):
        YesWoman().predict(None)


def test_classes_are_subjects():
    assert issubclass(YesWoman, EvaluableQA) and issubclass(NoWoman, EvaluableQA)
    assert YesWoman.__doc__ == "\n    Always return YES to any question\n    "
    assert NoWoman.__doc__ == "\n    Always return No to any question\n    "
