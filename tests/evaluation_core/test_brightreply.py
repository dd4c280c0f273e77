import pytest

from chat.ask_codebase.chains import brightreply as chain_module
from chat.ask_codebase.tools.deepdelve import DFSMode
from chat.evaluation.qa.evaluable import brightreply
from chat.evaluation.qa.evaluable.base import EvaluableQA
from chat.evaluation.qa.evaluable.brightreply import (
    BrightReplyFileModeLimitedResource,
    BrightReplyMixedModeLimitedResource,
    BrightReplyTokenModeLimitedResource,
    EvaluableBrightReply,
)

LIMITED = [
    (BrightReplyFileModeLimitedResource, DFSMode.File),
    (BrightReplyTokenModeLimitedResource, DFSMode.Token),
    (BrightReplyMixedModeLimitedResource, DFSMode.Mixed),
]
ALL = [EvaluableBrightReply] + [cls for cls, _ in LIMITED]


@pytest.fixture
def chain(monkeypatch):
    """Stands in for the chain: records constructions and runs."""

    class Recorder:
        built = []
        runs = []
        result = ("The answer.", ["src/a.py"])
        fail_build = False

        def __init__(self, *args, **kwargs):
            if Recorder.fail_build:
                raise RuntimeError("cannot build")
            Recorder.built.append((args, kwargs))
            self.repo_dir = args[0]

        def run(self, *args, **kwargs):
            Recorder.runs.append((self.repo_dir, args, list(kwargs.items())))
            return Recorder.result

    monkeypatch.setattr(brightreply, "BrightReply", Recorder)
    return Recorder


def test_class_shape():
    assert issubclass(EvaluableBrightReply, EvaluableQA)
    for cls, _ in LIMITED:
        assert cls.__bases__ == (EvaluableBrightReply,)
    subject = EvaluableBrightReply()
    assert (subject._qa, subject._repo_dir) == (None, None)


@pytest.mark.parametrize("cls", ALL)
@pytest.mark.parametrize("repo_dir", [None, ""])
def test_no_directory_no_chain(chain, cls, repo_dir):
    subject = cls()
    if repo_dir is not None:
        subject.set_repo_dir(repo_dir)
    with pytest.raises(ValueError, match="^repo_dir is not set$"):
        subject.predict("q")
    with pytest.raises(ValueError, match="^repo_dir is not set$"):
        subject.qa
    assert chain.built == [] and subject._qa is None


def test_default_subject_passes_question_and_verbose_only(chain):
    subject = EvaluableBrightReply()
    subject.set_repo_dir("/repo")
    assert subject.predict("How?") == ("The answer.", {"reference_files": ["src/a.py"]})
    assert chain.runs == [("/repo", ("How?",), [("verbose", True)])]


@pytest.mark.parametrize("cls, mode", LIMITED)
def test_limited_subjects_fix_mode_and_budget(chain, cls, mode):
    subject = cls()
    subject.set_repo_dir("/repo")
    subject.predict(question="Where?")
    assert chain.runs == [
        ("/repo", ("Where?",), [("dfs_mode", mode), ("dfs_depth", 3), ("dfs_max_visit", 6), ("verbose", True)])
    ]


@pytest.mark.parametrize("cls", ALL)
def test_chain_is_built_once_for_the_first_directory(chain, cls):
    subject = cls()
    subject.set_repo_dir("/first")
    subject.predict("one")
    subject.set_repo_dir("/second")
    subject.predict("two")
    assert chain.built == [(("/first",), {})]
    assert [run[0] for run in chain.runs] == ["/first", "/first"]
    assert subject.qa is subject._qa


def test_failed_build_is_retried(chain):
    subject = EvaluableBrightReply()
    subject.set_repo_dir("/repo")
    chain.fail_build = True
    with pytest.raises(RuntimeError, match="cannot build"):
        subject.predict("q")
    assert subject._qa is None
    chain.fail_build = False
    subject.predict("q")
    assert len(chain.built) == 1


@pytest.mark.parametrize("refs", [None, [], ["a.py", "b.py"]])
def test_extra_holds_the_reference_files_as_given(chain, refs):
    chain.result = ("answer", refs, "ignored third item")
    subject = BrightReplyTokenModeLimitedResource()
    subject.set_repo_dir("/repo")
    answer, extra = subject.predict("q")
    assert answer == "answer"
    assert list(extra) == ["reference_files"]
    assert extra["reference_files"] is refs


@pytest.mark.parametrize("result, error", [(("only answer",), IndexError), (None, TypeError)])
def test_short_chain_result_fails(chain, result, error):
    chain.result = result
    subject = EvaluableBrightReply()
    subject.set_repo_dir("/repo")
    with pytest.raises(error):
        subject.predict("q")


@pytest.mark.parametrize("cls", ALL)
@pytest.mark.parametrize("question", [None, 1, b"q"])
def test_question_must_be_text(chain, cls, question):
    subject = cls()
    subject.set_repo_dir("/repo")
    with pytest.raises(TypeError, match='"question"'):
        subject.predict(question)
    assert chain.built == [] and chain.runs == []


def test_repo_dir_must_be_text_or_none():
    with pytest.raises(TypeError, match='"repo_dir"'):
        EvaluableBrightReply().set_repo_dir(3)
    with pytest.raises(TypeError):
        EvaluableBrightReply("/repo")


def test_chain_runs_deep_search_then_answers(monkeypatch):
    calls = []

    def fake_deepdelve(*args, **kwargs):
        calls.append(("deepdelve", args, kwargs))
        return ["x.py"], "knowledge"

    def fake_reply(*args, **kwargs):
        calls.append(("replyfromsources", args, kwargs))
        return "answer", ["x.py"]

    monkeypatch.setattr(chain_module, "deepdelve", fake_deepdelve)
    monkeypatch.setattr(chain_module, "replyfromsources", fake_reply)
    subject = BrightReplyMixedModeLimitedResource()
    subject.set_repo_dir("/repo")
    assert subject.predict("q") == ("answer", {"reference_files": ["x.py"]})
    assert calls == [
        ("deepdelve", ("q", "/repo"),
         {"dfs_mode": DFSMode.Mixed, "dfs_depth": 3, "dfs_max_visit": 6, "verbose": True}),
        ("replyfromsources", ("q", "/repo", ["x.py"], "knowledge"), {}),
    ]


def test_subject_answers_through_the_real_chain(fake_llm, make_git_repo):
    repo = make_git_repo({"main.py": "def handle_request():\n    return 42\n"})
    fake_llm.reply(
        {"pattern": "handle_request"},
        {"insight": "defines it", "is_file_relevant": True, "updated_knowledge": "returns 42",
         "is_knowledge_sufficient": True, "recommended_tokens": []},
        "It returns 42.",
    )
    subject = BrightReplyFileModeLimitedResource()
    subject.set_repo_dir(str(repo))
    assert subject.predict("What does handle_request return?") == (
        "It returns 42.", {"reference_files": ["main.py"]})
    assert len(fake_llm.requests) == 3
    assert "File: main.py\nContent:\ndef handle_request():" in fake_llm.requests[-1]["messages"][0]["content"]


class NoTruth:
    """A value whose truth test fails."""

    def __init__(self, *args):
        pass

    def __bool__(self):
        raise LookupError("no truth value")

    def run(self, *args, **kwargs):
        return "answer", []


def test_failing_truth_test_of_chain_or_directory_reaches_the_caller(monkeypatch):
    monkeypatch.setattr(brightreply, "BrightReply", NoTruth)
    subject = EvaluableBrightReply()
    subject.set_repo_dir("/repo")
    subject.predict("q")  # builds the chain
    with pytest.raises(LookupError, match="no truth value"):
        subject.predict("q")

    subject = EvaluableBrightReply()
    subject._repo_dir = NoTruth()
    with pytest.raises(LookupError, match="no truth value"):
        subject.qa
