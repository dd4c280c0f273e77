"""Arguments of the wrong type, across the evaluation side: the exact TypeError
text, naming the first wrong argument in parameter order, before any work."""
from pathlib import Path

import pytest

from chat.evaluation.qa.commands.markdown import markdown
from chat.evaluation.qa.commands.resume import resume
from chat.evaluation.qa.evaluable.affirmdeny import NoWoman, YesWoman
from chat.evaluation.qa.evaluable.brightreply import (BrightReplyFileModeLimitedResource,
                                                      BrightReplyMixedModeLimitedResource,
                                                      BrightReplyTokenModeLimitedResource,
                                                      EvaluableBrightReply)
from chat.evaluation.qa.evaluation import Evaluation
from chat.evaluation.qa.evaluator.correctness import Correctness
from chat.evaluation.qa.evaluator.llm_helper.soloverdict import soloverdict
from chat.evaluation.qa.evaluator.rating import Rating
from chat.evaluation.qa.inquirybank import InquiryBank


def message(name, expected, value, or_none=False):
    return (f'type of argument "{name}" must be {expected}{" or None" if or_none else ""}; '
            f"got {type(value).__name__} instead")


def bare_evaluation():
    return object.__new__(Evaluation)


def run_eval(**changed):
    args = dict(evaluator=None, case=None, prediction="p", prediction_extra={}, evaluable_name="S",
                evaluator_name="A", printer=None)
    args.update(changed)
    return bare_evaluation()._run_eval(**args)


# (call, first wrong argument, type asked for, its value, whether None is taken)
CASES = [
    (lambda: soloverdict("q", 1), "text", "str", 1, False),
    (lambda: Rating().evaluate(None, None), "prediction", "str", None, False),
    (lambda: Correctness().evaluate(b"p", None), "prediction", "str", b"p", False),
    (lambda: YesWoman().predict(1), "question", "str", 1, False),
    (lambda: NoWoman().predict(question=None), "question", "str", None, False),
    (lambda: EvaluableBrightReply().set_repo_dir(1), "repo_dir", "str", 1, True),
    (lambda: EvaluableBrightReply().predict(None), "question", "str", None, False),
    (lambda: BrightReplyFileModeLimitedResource().predict(1), "question", "str", 1, False),
    (lambda: BrightReplyTokenModeLimitedResource().predict(b"q"), "question", "str", b"q", False),
    (lambda: BrightReplyMixedModeLimitedResource().predict(None), "question", "str", None, False),
    (lambda: InquiryBank.load_json(Path("t.json")), "path", "str", Path("t.json"), False),
    (lambda: Evaluation(1, (), None, (), {}), "test_set_path", "str", 1, False),
    (lambda: Evaluation("t.json", (), None, (), {}), "subjects", "list", (), False),
    (lambda: Evaluation("t.json", [], None, (), {}), "evaluators", "list", None, False),
    (lambda: Evaluation("t.json", [], [], (), {}), "records", "list", (), True),
    (lambda: Evaluation("t.json", [], [], token_usages={}), "token_usages", "list", {}, True),
    (lambda: Evaluation.resume(Path("r.json")), "report_json_path", "str", Path("r.json"), False),
    (lambda: bare_evaluation().run(None, 1), "json_path", "str", None, False),
    (lambda: bare_evaluation().run("r.json", Path("r.md")), "markdown_path", "str", Path("r.md"), True),
    (lambda: bare_evaluation()._run_qa(None, 1, None, None), "evaluale_qa_name", "str", 1, False),
    (lambda: run_eval(prediction=None, evaluator_name=1), "prediction", "str", None, False),
    (lambda: run_eval(prediction_extra=[], evaluable_name=1), "prediction_extra", "dict", [], False),
    (lambda: run_eval(evaluable_name=1, evaluator_name=None), "evaluable_name", "str", 1, False),
    (lambda: run_eval(evaluator_name=None), "evaluator_name", "str", None, False),
    (lambda: markdown.callback(json_path=1, output=2), "json_path", "str", 1, False),
    (lambda: markdown.callback(json_path="r.json", output=2), "output", "str", 2, True),
    (lambda: resume.callback(json_path=None, output=2, verbose=False), "json_path", "str", None, False),
    (lambda: resume.callback(json_path="r.json", output=2, verbose=False), "output", "str", 2, True),
]


@pytest.mark.parametrize("call, name, expected, value, or_none", CASES,
                         ids=[f"{i}-{c[1]}" for i, c in enumerate(CASES)])
def test_wrong_argument_type_is_named_exactly(fake_llm, call, name, expected, value, or_none):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message(name, expected, value, or_none)
    assert fake_llm.requests == []
