"""The abstract question-answering chain."""
import abc
import inspect

import pytest

from chat.ask_codebase.chains.InquiryRoot import InquiryRoot


class Answering(InquiryRoot):
    def run(self, question):
        return ("answer to " + question, ["doc"])


class CallsUp(InquiryRoot):
    def run(self, question):
        return super().run(question)


class Silent(InquiryRoot):
    pass


def test_interface():
    assert InquiryRoot.__bases__ == (abc.ABC,)
    assert InquiryRoot.__doc__ == "Question answering interface"
    assert InquiryRoot.__abstractmethods__ == frozenset({"run"})
    assert InquiryRoot.run.__doc__ == "Return the answer and the related documents/contexts"
    assert list(inspect.signature(InquiryRoot.run).parameters) == ["self", "question"]


@pytest.mark.parametrize("cls", [InquiryRoot, Silent])
def test_abstract_classes_cannot_be_built(cls):
    with pytest.raises(TypeError, match="abstract"):
        cls()


def test_implementation_is_called_with_the_question():
    assert Answering().run("why?") == ("answer to why?", ["doc"])


def test_base_run_gives_none_for_text():
    assert CallsUp().run("q") is None
    assert InquiryRoot.run(CallsUp(), question="q") is None


@pytest.mark.parametrize("question", [None, 1, b"q"])
def test_base_run_refuses_non_text(question):
    with pytest.raises(TypeError, match="question"):
        CallsUp().run(question)


@pytest.mark.parametrize("args", [(), ("a", "b")])
def test_base_run_wrong_argument_count(args):
    with pytest.raises(TypeError):
        InquiryRoot.run(CallsUp(), *args)
