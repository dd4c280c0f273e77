import contextlib
import inspect
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

import chat.evaluation.qa.evaluation as evaluation
import chat.evaluation.qa.report as report_mod
import chat.evaluation.qa.util as util
from chat.evaluation.qa.evaluable.base import EvaluableQA
from chat.evaluation.qa.evaluation import Evaluation
from chat.evaluation.qa.evaluator.base import EvalResult, Evaluator
from chat.evaluation.qa.report import EvalRecord, Report, TokenUsageRecord
from chat.util.openai_util import create_chat_completion
from chat.util.printer import PrintTarget
from support.printer import RecordingPrinter


def make_subject(name, answer=lambda q: f"answer to {q}", extra=None, calls=None):
    def predict(self, question):
        if calls is not None:
            calls.append((name, question))
        result = answer(question)
        return result if isinstance(result, tuple) else (result, dict(extra or {}))

    return type(name, (EvaluableQA,), {"predict": predict})


def make_evaluator(name, verdict=lambda p, c: (p.endswith("?"), "why"), calls=None, description=None):
    def evaluate(self, prediction, case):
        if calls is not None:
            calls.append((name, prediction, case.id))
        return EvalResult(*verdict(prediction, case))

    return type(name, (Evaluator,), {"evaluate": evaluate,
                                     "description": description or f"{name} judges"})


@pytest.fixture
def printed(monkeypatch):
    """Every printer line of a run as (text, fg, bold), and the printer's target."""
    recorder = RecordingPrinter.fresh()
    monkeypatch.setattr(evaluation, "Printer", recorder)
    return recorder.lines, recorder.made


@pytest.fixture
def registered(monkeypatch):
    """Put test subjects and evaluators into the registries, by class name."""
    def register(*classes):
        for cls in classes:
            table = util._EVALUATORS if issubclass(cls, Evaluator) else util._EVALUABLES
            monkeypatch.setitem(table, cls.__name__, cls)
        return classes
    return register


def texts(lines):
    return [t for t, _, _ in lines]


# ---------------------------------------------------------------------------
# Set-up
# ---------------------------------------------------------------------------

def test_setup_builds_one_instance_per_class_name_with_repo_dir(data_area, make_git_repo):
    repo = make_git_repo({"a.py": "x = 1\n"}, name="proj")
    path = data_area.write_test_set(repo_url=str(repo))
    seen = []

    class Probe(EvaluableQA):
        def set_repo_dir(self, repo_dir):
            seen.append((self, repo_dir))

        def predict(self, question):
            return "", {}

    Judge = make_evaluator("Judge")
    ev = Evaluation(str(path), [Probe, Probe], [Judge])
    clone = data_area.root / "data" / "code_repo" / "proj"
    assert (clone / "a.py").is_file()
    assert [d for _, d in seen] == [str(clone), str(clone)]
    assert list(ev._subjects) == ["Probe"] and ev._subjects["Probe"] is seen[1][0]
    assert list(ev._evaluators) == ["Judge"] and isinstance(ev._evaluators["Judge"], Judge)
    assert ev._test_set_path == str(path) and ev._test_set.name == "tiny"


@pytest.mark.parametrize("args, kwargs, argname", [
    ((None, [], []), {}, "test_set_path"),
    ((Path("x.json"), [], []), {}, "test_set_path"),
    (("x.json", (), []), {}, "subjects"),
    (("x.json", [], None), {}, "evaluators"),
    (("x.json", [], []), {"records": ()}, "records"),
    (("x.json", [], []), {"token_usages": {}}, "token_usages"),
])
def test_setup_refuses_wrong_argument_types(args, kwargs, argname):
    with pytest.raises(TypeError, match=argname):
        Evaluation(*args, **kwargs)


@pytest.mark.parametrize("args", [("x.json", []), ("x.json", [], [], None, None, None)])
def test_setup_refuses_wrong_argument_count(args):
    with pytest.raises(TypeError):
        Evaluation(*args)


@pytest.mark.parametrize("name, signature", [
    ("__init__", "(self, test_set_path, subjects, evaluators, records=None, token_usages=None)"),
    ("run", "(self, json_path, markdown_path=None, verbose=False)"),
    ("_run_qa", "(self, evaluale_qa, evaluale_qa_name, case, printer)"),
    ("_run_eval", "(self, evaluator, case, prediction, prediction_extra, evaluable_name, evaluator_name, "
                  "printer)"),
    ("resume", "(cls, report_json_path)"),
])
def test_methods_look_like_methods_of_a_python_class(name, signature):
    method = vars(Evaluation)[name]
    if name == "resume":
        assert isinstance(method, classmethod)
        method = method.__func__
    assert (method.__module__, method.__qualname__, method.__name__) == (
        "chat.evaluation.qa.evaluation", f"Evaluation.{name}", name)
    assert str(inspect.signature(method)) == signature


def test_empty_record_lists_are_replaced_and_filled_ones_kept(data_area):
    path = str(data_area.write_test_set())
    records, usages = [], []
    ev = Evaluation(path, [], [], records, usages)
    assert ev._records == [] and ev._records is not records
    assert ev._token_usages is not usages
    rec = EvalRecord(case_id="c1", question="q1?", subject="S", prediction="p",
                     prediction_extra={}, expected="e", evaluator="E", value=1, reason="r")
    kept = [rec]
    usage = TokenUsageRecord(case_id="c1", question="q1?", subject="S", token_usage={})
    kept_usages = [usage]
    ev = Evaluation(path, [], [], kept, kept_usages)
    assert ev._records is kept and ev._token_usages is kept_usages


def test_set_without_repository_gives_subjects_none(data_area):
    seen = []

    class Probe(EvaluableQA):
        def set_repo_dir(self, repo_dir):
            seen.append(repo_dir)

        def predict(self, question):
            return "", {}

    Evaluation(str(data_area.write_test_set()), [Probe], [])
    assert seen == [None]


def test_missing_test_set_fails_setup(tmp_path):
    with pytest.raises(FileNotFoundError):
        Evaluation(str(tmp_path / "gone.json"), [], [])


# ---------------------------------------------------------------------------
# Run: records, predictions, reports
# ---------------------------------------------------------------------------

def test_run_predicts_once_per_case_and_subject_and_records_every_evaluator(data_area, printed, tmp_path):
    calls, judged = [], []
    S = make_subject("S", calls=calls)
    A, B = make_evaluator("A", calls=judged), make_evaluator("B", calls=judged)
    ev = Evaluation(str(data_area.write_test_set()), [S], [A, B])
    out = tmp_path / "out" / "r1.json"
    assert ev.run(str(out), str(tmp_path / "r1.md")) is None

    assert calls == [("S", "q1?"), ("S", "q2?")]
    assert [(e, c) for e, _, c in judged] == [("A", "c1"), ("B", "c1"), ("A", "c2"), ("B", "c2")]
    rep = Report.load_json(str(out))
    assert [(r.case_id, r.subject, r.evaluator) for r in rep.records] == [
        ("c1", "S", "A"), ("c1", "S", "B"), ("c2", "S", "A"), ("c2", "S", "B")]
    first = rep.records[0]
    assert (first.question, first.prediction, first.expected, first.value, first.reason) == (
        "q1?", "answer to q1?", "ref one", True, "why")
    assert [(u.case_id, u.subject, u.token_usage) for u in rep.token_usages] == [
        ("c1", "S", {}), ("c2", "S", {})]
    assert rep.name == "r1" and rep.error_msg == ""
    assert rep.test_set_path == str(data_area.datasets / "set.json")
    assert (rep.subjects, rep.evaluators) == (["S"], ["A", "B"])
    assert rep.description == "Using test set <tiny>"
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", rep.date)
    assert (tmp_path / "r1.md").read_text() == rep.to_markdown()
    # A fresh evaluation keeps its own lists empty: the records went to the report only.
    assert ev._records == [] and ev._token_usages == []


@pytest.mark.parametrize("filename, name", [("r1.json", "r1"), ("a.b.json", "a.b"), ("plain", "plain")])
def test_report_name_is_file_name_without_last_extension(data_area, tmp_path, filename, name):
    ev = Evaluation(str(data_area.write_test_set(cases=[])), [], [])
    ev.run(str(tmp_path / filename))
    assert Report.load_json(str(tmp_path / filename)).name == name


@pytest.mark.parametrize("markdown_path", [None, ""])
def test_no_markdown_without_a_path(data_area, tmp_path, markdown_path):
    ev = Evaluation(str(data_area.write_test_set()), [make_subject("S")], [make_evaluator("A")])
    ev.run(str(tmp_path / "r.json"), markdown_path)
    assert sorted(p.name for p in tmp_path.iterdir() if p.is_file()) == ["r.json"]


EXTRA_LINES = [("\nExtra:", None, False), ("  - reference_files:\n    ['a.py']", None, False)]


@pytest.mark.parametrize("extra, extra_lines", [({"reference_files": ["a.py"]}, EXTRA_LINES), ({}, [])])
def test_printed_trace_of_one_prediction_and_judgement(data_area, printed, extra, extra_lines):
    lines, targets = printed
    S = make_subject("S", answer=lambda q: "It is a.py", extra=extra)
    A = make_evaluator("A", verdict=lambda p, c: (7, "close"), description="Rates it")
    path = data_area.write_test_set(cases=[{"id": "c1", "question": "Where?", "reference_answer": "a.py"}])
    Evaluation(str(path), [S], [A]).run(str(data_area.root / "r.json"), verbose=True)
    assert targets == [()]
    assert lines == [
        ("\nEvaluation start", None, True),
        ("\n>>>>>>>>> question c1: Where?", "yellow", True),
        ("# Ref:\na.py", None, False),
        ("\n===> S Ans:", "blue", False),
        ("It is a.py", None, False),
        *extra_lines,
        ("\n--- Rates it", "cyan", False),
        ("A: 7", "green", False),
        ("reason: close", None, False),
    ]


def test_run_over_a_test_set_without_cases(data_area, printed, tmp_path):
    lines, _ = printed
    ev = Evaluation(str(data_area.write_test_set(cases=[])), [make_subject("S")], [make_evaluator("A")])
    ev.run(str(tmp_path / "r.json"), str(tmp_path / "r.md"), verbose=True)
    assert lines == [("\nEvaluation start", None, True)]
    rep = Report.load_json(str(tmp_path / "r.json"))
    assert (rep.records, rep.token_usages, rep.error_msg) == ([], [], "")
    assert (tmp_path / "r.md").is_file()


def test_quiet_run_prints_for_the_user_target_and_still_shows_red_banners(data_area, printed, capsys):
    _, targets = printed
    S = make_subject("S", answer=lambda q: (_ for _ in ()).throw(ValueError("boom")))
    ev = Evaluation(str(data_area.write_test_set()), [S], [make_evaluator("A")])
    with pytest.raises(ValueError):
        ev.run(str(data_area.root / "r.json"), verbose=False)
    assert targets == [(PrintTarget.User,)]
    out = capsys.readouterr().out
    assert "> Error when predicting. Raise by S on c1\n" in out
    assert "\n***** Exception *****\nboom\n" in out


def test_token_usage_sums_per_model_in_order_first_met(data_area, fake_llm, tmp_path):
    from support.fakellm import Reply
    fake_llm.reply(
        Reply(content="x", usage={"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}),
        Reply(content="a", usage={"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}),
        Reply(content="b", usage={"prompt_tokens": 20, "completion_tokens": 7, "total_tokens": 27}),
    )

    def answer(question):
        create_chat_completion(model="m-small", messages=[{"role": "user", "content": question}])
        for _ in range(2):
            create_chat_completion(model="m-big", messages=[{"role": "user", "content": question}])
        return "done"

    path = data_area.write_test_set(cases=[{"id": "c1", "question": "q", "reference_answer": "r"}])
    ev = Evaluation(str(path), [make_subject("S", answer=answer)], [make_evaluator("A")])
    ev.run(str(tmp_path / "r.json"))
    usage = Report.load_json(str(tmp_path / "r.json")).token_usages[0].token_usage
    assert list(usage) == ["m-small", "m-big"]
    assert usage["m-big"] == {"prompt_tokens": 30, "completion_tokens": 12, "total_tokens": 42}
    assert list(usage["m-big"]) == ["prompt_tokens", "completion_tokens", "total_tokens"]


# ---------------------------------------------------------------------------
# Skipping finished work, resume
# ---------------------------------------------------------------------------

def test_record_id_is_the_same_in_another_process():
    here = EvalRecord.gen_eval_record_id(case_id="c1", question="q?", subject="S", evaluator="E")
    code = ("from chat.evaluation.qa.report import EvalRecord;"
            "print(EvalRecord.gen_eval_record_id(case_id='c1', question='q?', subject='S', evaluator='E'))")
    there = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                           env=dict(os.environ, PYTHONHASHSEED="123")).stdout.strip()
    assert here == there
    rec = EvalRecord(case_id="c1", question="q?", subject="S", prediction="", expected="",
                     evaluator="E", value=None, reason="")
    assert rec.id == here
    assert here != EvalRecord.gen_eval_record_id(case_id="c1", question="q?", subject="S", evaluator="F")


def test_resume_skips_finished_pairs_and_predicts_again_for_missing_evaluators(
        data_area, registered, printed, tmp_path):
    lines, _ = printed
    calls, judged = [], []
    S = make_subject("S", calls=calls)
    A, B = make_evaluator("A", calls=judged), make_evaluator("B", calls=judged)
    registered(S, A, B)
    first = tmp_path / "first.json"
    # Only A ran on the first case, then the run was stopped.
    interrupted = make_subject("S", answer=lambda q: "answer to q1?" if q == "q1?" else
                               (_ for _ in ()).throw(KeyboardInterrupt()))
    Evaluation(str(data_area.write_test_set()), [interrupted], [A]).run(str(first))
    report = Report.load_json(str(first))
    report.evaluators = ["A", "B"]
    report.dump_json(str(first))
    calls.clear(), judged.clear(), lines.clear()

    ev = Evaluation.resume(str(first))
    assert list(ev._evaluators) == ["A", "B"]
    stored, stored_usages = ev._records, ev._token_usages
    ev.run(str(tmp_path / "second.json"))
    # The report's lists grew
    assert stored is ev._records and len(stored) == 4
    assert stored_usages is ev._token_usages and len(stored_usages) == 3
    assert "Skip evaluate S by A on c1" in texts(lines)
    assert calls == [("S", "q1?"), ("S", "q2?")]
    assert [(e, c) for e, _, c in judged] == [("B", "c1"), ("A", "c2"), ("B", "c2")]
    rep = Report.load_json(str(tmp_path / "second.json"))
    assert [(r.case_id, r.evaluator) for r in rep.records] == [
        ("c1", "A"), ("c1", "B"), ("c2", "A"), ("c2", "B")]
    # The first run's usage, then one more for c1 (re-predicted) and one for c2.
    assert [u.case_id for u in rep.token_usages] == ["c1", "c1", "c2"]
    assert rep.error_msg == ""


def test_resume_of_a_finished_report_makes_no_prediction(data_area, registered, printed, tmp_path):
    lines, _ = printed
    calls = []
    S, A = registered(make_subject("S", calls=calls), make_evaluator("A"))
    path = tmp_path / "r.json"
    Evaluation(str(data_area.write_test_set()), [S], [A]).run(str(path))
    before = Report.load_json(str(path))
    calls.clear(), lines.clear()
    Evaluation.resume(str(path)).run(str(path))
    assert calls == []
    assert texts(lines) == ["\nEvaluation start",
                            "\n>>>>>>>>> question c1: q1?", "# Ref:\nref one", "Skip evaluate S by A on c1",
                            "\n>>>>>>>>> question c2: q2?", "# Ref:\nref two", "Skip evaluate S by A on c2"]
    after = Report.load_json(str(path))
    assert after.records == before.records and after.token_usages == before.token_usages


# Lone surrogates, as json.loads gives them for a model's or a test set's
# escapes "\ud800" and "\udfff".
ODD = json.loads('"odd \\ud800 text \\udfff"')


@pytest.mark.parametrize("verbose", [False, True], ids=["quiet", "verbose"])
def test_text_with_lone_surrogates_keeps_every_record_and_resumes(data_area, registered, capsys, verbose):
    calls = []
    S = make_subject("S", answer=lambda q: (ODD, {ODD: ODD}), calls=calls)
    A = make_evaluator("A", verdict=lambda p, c: (ODD, ODD))
    registered(S, A)
    path = data_area.write_test_set(cases=[{"id": ODD, "question": ODD, "reference_answer": ODD},
                                           {"id": "c2", "question": "q2?", "reference_answer": "r"}])
    json_path, md_path = data_area.root / "r.json", data_area.root / "r.md"
    Evaluation(str(path), [S], [A]).run(str(json_path), str(md_path), verbose=verbose)

    rep = Report.load_json(str(json_path))
    assert rep.error_msg == ""
    assert [(r.case_id, r.question, r.prediction, r.prediction_extra, r.value, r.reason)
            for r in rep.records] == [(ODD, ODD, ODD, {ODD: ODD}, ODD, ODD),
                                      ("c2", "q2?", ODD, {ODD: ODD}, ODD, ODD)]
    assert md_path.read_text(encoding="utf-8") == rep.to_markdown()
    if verbose:
        assert "odd \ufffd text \ufffd" in capsys.readouterr().out

    # The stored records are recognised as finished.
    calls.clear()
    Evaluation.resume(str(json_path)).run(str(json_path))
    assert calls == [] and Report.load_json(str(json_path)).records == rep.records


def test_extra_keys_with_lone_surrogates_are_kept_and_resumed(data_area, registered, tmp_path):
    # A file name that is not UTF-8, as the interpreter decodes it, and a
    # key a model wrote with an escape.
    extra = {"k\ud800": "v", "\udcff.py": 1}
    calls = []
    S, A = registered(make_subject("S", extra=extra, calls=calls), make_evaluator("A"))
    path = str(tmp_path / "r.json")
    Evaluation(str(data_area.write_test_set()), [S], [A]).run(path)

    rep = Report.load_json(path)
    assert [(r.case_id, r.prediction_extra) for r in rep.records] == [("c1", extra), ("c2", extra)]
    calls.clear()
    Evaluation.resume(path).run(path)
    assert calls == [] and Report.load_json(path).records == rep.records


def test_resume_keeps_the_stored_order_of_subjects(data_area, registered, tmp_path):
    S1, S2, A = registered(make_subject("S1"), make_subject("S2"), make_evaluator("A"))
    path = tmp_path / "r.json"
    Evaluation(str(data_area.write_test_set(cases=[])), [S2, S1], [A]).run(str(path))
    assert list(Evaluation.resume(str(path))._subjects) == ["S2", "S1"]

    class Derived(Evaluation):
        pass

    assert type(Derived.resume(str(path))) is Derived


@pytest.mark.parametrize("problem", ["unknown subject", "test set gone"])
def test_resume_fails_on_a_report_it_cannot_rebuild(data_area, registered, tmp_path, problem):
    S, A = make_subject("S"), make_evaluator("A")
    path = tmp_path / "r.json"
    test_set = data_area.write_test_set(cases=[])
    Evaluation(str(test_set), [S], [A]).run(str(path))
    if problem == "unknown subject":
        registered(A)
        with pytest.raises(ValueError, match="S"):
            Evaluation.resume(str(path))
    else:
        registered(S, A)
        test_set.unlink()
        with pytest.raises(FileNotFoundError):
            Evaluation.resume(str(path))


def test_second_case_with_same_id_and_question_is_skipped(data_area, printed, tmp_path):
    lines, _ = printed
    calls = []
    case = {"id": "c1", "question": "q?", "reference_answer": "r"}
    path = data_area.write_test_set(cases=[case, dict(case, reference_answer="other")])
    Evaluation(str(path), [make_subject("S", calls=calls)], [make_evaluator("A")]).run(
        str(tmp_path / "r.json"))
    assert len(calls) == 1 and texts(lines)[-1] == "Skip evaluate S by A on c1"


# ---------------------------------------------------------------------------
# Failures and interrupts
# ---------------------------------------------------------------------------

def raiser(exc):
    def f(*_):
        raise exc
    return f


@pytest.mark.parametrize("where, exc, banner, error_msg, usages", [
    ("predict", ValueError("boom"), "> Error when predicting. Raise by S on c2", "boom", 1),
    ("evaluate", ValueError("judge down"), ">>> Error when evaluating. Raise by A on S with c2",
     "judge down", 2),
    # An exception without text is named by its type, so the report never reads as complete.
    ("predict", RuntimeError(), "> Error when predicting. Raise by S on c2", "RuntimeError", 1),
])
def test_failure_writes_the_report_and_raises_the_same_exception(
        data_area, tmp_path, capsys, where, exc, banner, error_msg, usages):
    S = make_subject("S", answer=lambda q: raiser(exc)() if where == "predict" and q == "q2?" else "a")
    A = make_evaluator("A", verdict=lambda p, c: raiser(exc)() if where == "evaluate" and c.id == "c2"
                       else (1, "ok"))
    ev = Evaluation(str(data_area.write_test_set()), [S], [A])
    with pytest.raises(type(exc)) as info:
        ev.run(str(tmp_path / "r.json"), str(tmp_path / "r.md"))
    assert info.value is exc
    out = capsys.readouterr().out
    assert banner + "\n" in out
    assert f"\n***** Exception *****\n{exc}\n" in out
    rep = Report.load_json(str(tmp_path / "r.json"))
    assert [r.case_id for r in rep.records] == ["c1"]
    assert len(rep.token_usages) == usages
    assert rep.error_msg == error_msg
    assert not (tmp_path / "r.md").exists()


@pytest.mark.parametrize("answer, exc_type", [
    (lambda q: (42, {}), TypeError),            # prediction that is not text
    (lambda q: ("a", {}, "third"), ValueError),  # not a pair
])
def test_malformed_prediction_fails_before_any_judgement(data_area, tmp_path, capsys, answer, exc_type):
    judged = []
    ev = Evaluation(str(data_area.write_test_set()), [make_subject("S", answer=answer)],
                    [make_evaluator("A", calls=judged)])
    with pytest.raises(exc_type):
        ev.run(str(tmp_path / "r.json"))
    assert judged == []
    assert "***** Exception *****" in capsys.readouterr().out
    assert Report.load_json(str(tmp_path / "r.json")).records == []


def test_interrupt_in_second_case_keeps_the_first_and_returns(data_area, tmp_path, capsys):
    S = make_subject("S", answer=lambda q: raiser(KeyboardInterrupt())() if q == "q2?" else "a")
    ev = Evaluation(str(data_area.write_test_set()), [S], [make_evaluator("A")])
    assert ev.run(str(tmp_path / "r.json"), str(tmp_path / "r.md")) is None
    out = capsys.readouterr().out
    assert "\n***** KeyboardInterrupt *****\n" in out and "Error when predicting" not in out
    rep = Report.load_json(str(tmp_path / "r.json"))
    assert [r.case_id for r in rep.records] == ["c1"]
    assert rep.error_msg == "KeyboardInterrupt"
    assert not (tmp_path / "r.md").exists()


def test_exit_request_in_the_loop_passes_without_banner(data_area, tmp_path, capsys):
    S = make_subject("S", answer=raiser(SystemExit()))
    ev = Evaluation(str(data_area.write_test_set()), [S], [make_evaluator("A")])
    with pytest.raises(SystemExit):
        ev.run(str(tmp_path / "r.json"))
    assert "*****" not in capsys.readouterr().out
    assert Report.load_json(str(tmp_path / "r.json")).error_msg == "SystemExit"


def test_failed_report_write_keeps_the_run_error_as_its_cause(data_area, tmp_path):
    blocker = tmp_path / "not_a_dir"
    blocker.mkdir()
    exc = ValueError("boom")

    def answer(question):
        # The report's directory is lost during the run (the run writes its
        # report once before predicting, so it must be there at the start).
        shutil.rmtree(blocker)
        blocker.write_text("")
        raise exc

    ev = Evaluation(str(data_area.write_test_set()), [make_subject("S", answer=answer)],
                    [make_evaluator("A")])
    with pytest.raises(OSError) as info:
        ev.run(str(blocker / "r.json"))
    assert info.value.__cause__ is exc


@contextlib.contextmanager
def report_dir(writable=True):
    """A report directory that all may reach; one that is not writable binds
    root too, the body running with an unprivileged effective user then."""
    top = Path(tempfile.mkdtemp())
    top.chmod(0o755)
    reports = top / "reports"
    reports.mkdir(mode=0o555 if not writable else 0o755)
    try:
        if writable or os.geteuid() != 0:
            yield reports
        else:
            os.seteuid(65534)
            try:
                yield reports
            finally:
                os.seteuid(0)
    finally:
        reports.chmod(0o755)
        shutil.rmtree(top)


def test_a_report_name_as_long_as_a_file_name_allows_is_written(data_area):
    name = "r" * 245  # with ".json", 250 of the 255 bytes a file name may have
    with report_dir() as reports:
        json_path, md_path = str(reports / f"{name}.json"), str(reports / f"{name}.md")
        Evaluation(str(data_area.write_test_set()), [make_subject("S")], [make_evaluator("A")]).run(
            json_path, md_path)
        assert Report.load_json(json_path).name == name and len(Report.load_json(json_path).records) == 2
        assert os.path.isfile(md_path)
        assert sorted(os.listdir(reports)) == sorted([f"{name}.json", f"{name}.md"])


@pytest.mark.parametrize("writable, name, blocker", [(False, "r.json", None), (True, "r" * 251 + ".json", None),
                                                     (True, "d/r.json", "d"), (True, "d/e/r.json", "d")],
                         ids=["unwritable directory", "name too long", "a file for its directory",
                              "a file for its directory's parent"])
def test_a_report_that_cannot_be_written_is_named_before_any_prediction(data_area, writable, name, blocker):
    calls = []
    ev = Evaluation(str(data_area.write_test_set()), [make_subject("S", calls=calls)], [make_evaluator("A")])
    with report_dir(writable) as reports:
        if blocker:
            (reports / blocker).write_text("")
        path = str(reports / name)
        with pytest.raises(OSError) as info:
            ev.run(path)
        assert os.listdir(reports) == ([blocker] if blocker else [])
    assert info.value.filename == path and ".tmp" not in str(info.value), str(info.value)
    if blocker:
        # What a caller catches for it, and the directory that could not be made.
        assert type(info.value) is (FileExistsError if name.count("/") == 1 else NotADirectoryError)
        assert os.path.dirname(path) in str(info.value)
    assert calls == []


def test_run_refuses_wrong_argument_types(data_area):
    ev = Evaluation(str(data_area.write_test_set()), [], [])
    with pytest.raises(TypeError, match="json_path"):
        ev.run(None)
    with pytest.raises(TypeError, match="markdown_path"):
        ev.run("r.json", Path("r.md"))


@pytest.mark.parametrize("kwargs, argname", [
    ({"prediction": None}, "prediction"),
    ({"prediction_extra": None}, "prediction_extra"),
    ({"evaluable_name": 1}, "evaluable_name"),
    ({"evaluator_name": None}, "evaluator_name"),
])
def test_run_eval_refuses_wrong_types(data_area, kwargs, argname):
    ev = Evaluation(str(data_area.write_test_set()), [], [])
    case = ev._test_set.cases[0]
    args = dict(evaluator=make_evaluator("A")(), case=case, prediction="p", prediction_extra={},
                evaluable_name="S", evaluator_name="A", printer=None)
    args.update(kwargs)
    with pytest.raises(TypeError, match=argname):
        ev._run_eval(**args)


# ---------------------------------------------------------------------------
# Report model
# ---------------------------------------------------------------------------

def test_interrupted_report_write_leaves_the_old_report(tmp_path, monkeypatch):
    path = tmp_path / "r.json"
    old = Report(name="r", date="d", test_set_path="t")
    old.dump_json(str(path))
    before = path.read_bytes()

    def interrupted(fd):
        raise KeyboardInterrupt

    monkeypatch.setattr(report_mod.os, "fsync", interrupted)
    with pytest.raises(KeyboardInterrupt):
        Report(name="r", date="d2", test_set_path="t", error_msg="x").dump_json(str(path))
    assert path.read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == ["r.json"]


@pytest.mark.parametrize("existing_mode", [None, 0o640])
@pytest.mark.parametrize("dump", ["dump_json", "dump_md"])
def test_report_files_get_the_usual_permissions(tmp_path, existing_mode, dump):
    path = tmp_path / "r.out"
    if existing_mode is not None:
        path.write_text("old")
        path.chmod(existing_mode)
    umask = os.umask(0o022)
    try:
        getattr(Report(name="r", date="d", test_set_path="t"), dump)(str(path))
    finally:
        os.umask(umask)
    expected = existing_mode if existing_mode is not None else 0o644
    assert path.stat().st_mode & 0o777 == expected


def test_report_round_trip_keeps_value_types_and_usage():
    rec = dict(case_id="c", question="q", subject="S", prediction="p", prediction_extra={"k": [1]},
               expected="e", evaluator="E", reason="r")
    report = Report(name="n", date="d", test_set_path="t", subjects=["S"], evaluators=["E"],
                    records=[EvalRecord(value=0, **rec), EvalRecord(value=False, **rec)],
                    token_usages=[TokenUsageRecord(case_id="c", question="q", subject="S",
                                                   token_usage={"m": {"prompt_tokens": 1,
                                                                      "completion_tokens": 2,
                                                                      "total_tokens": 3}})])
    back = Report.model_validate_json(report.model_dump_json())
    assert [type(r.value) for r in back.records] == [int, bool]
    assert back.token_usages == report.token_usages
    md = back.to_markdown()
    assert "| S | E | 2 |" in md and "## Records" in md


# ---------------------------------------------------------------------------
# The cost of predictions that did not finish
# ---------------------------------------------------------------------------

USAGE_ONE = {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}


def one_completion_then(outcome):
    """A prediction that makes one completion with "m" and then ends by `outcome`:
    an exception to raise, or a result the run refuses."""
    def answer(question):
        create_chat_completion(model="m", messages=[{"role": "user", "content": question}])
        if outcome == "server error":
            create_chat_completion(model="m", messages=[{"role": "user", "content": question}])
        if isinstance(outcome, BaseException):
            raise outcome
        if outcome == "not text":
            return 42, {}
        if outcome == "not a pair":
            return "a", {}, "third"
        return "answer"
    return answer


@pytest.mark.parametrize("outcome, raised", [
    pytest.param(ValueError("Expecting value: line 1 column 1"), ValueError, id="malformed output"),
    pytest.param("server error", Exception, id="server error"),
    pytest.param("not text", TypeError, id="not text"),
    pytest.param("not a pair", ValueError, id="not a pair"),
    pytest.param(KeyboardInterrupt(), None, id="interrupt"),
    pytest.param(SystemExit(3), SystemExit, id="exit request"),
])
def test_usage_of_a_prediction_that_did_not_finish_is_kept(data_area, fake_llm, tmp_path, outcome, raised):
    from support.fakellm import Reply
    fake_llm.reply(Reply(content="x", usage=USAGE_ONE))
    if outcome == "server error":
        fake_llm.fail(400, "context length exceeded")
    path = data_area.write_test_set(cases=[{"id": "c1", "question": "q", "reference_answer": "r"}])
    ev = Evaluation(str(path), [make_subject("S", answer=one_completion_then(outcome))],
                    [make_evaluator("A")])
    if raised is None:
        ev.run(str(tmp_path / "r.json"))
    else:
        with pytest.raises(raised):
            ev.run(str(tmp_path / "r.json"))
    rep = Report.load_json(str(tmp_path / "r.json"))
    assert rep.records == []
    assert [(u.case_id, u.question, u.subject, u.token_usage) for u in rep.token_usages] == [
        ("c1", "q", "S", {"m": USAGE_ONE})]


def test_failed_prediction_without_completions_adds_no_usage(data_area, tmp_path):
    path = data_area.write_test_set(cases=[{"id": "c1", "question": "q", "reference_answer": "r"}])
    ev = Evaluation(str(path), [make_subject("S", answer=raiser(ValueError("boom")))],
                    [make_evaluator("A")])
    with pytest.raises(ValueError):
        ev.run(str(tmp_path / "r.json"))
    assert Report.load_json(str(tmp_path / "r.json")).token_usages == []


def test_resume_shows_the_cost_of_a_prediction_made_twice(data_area, fake_llm, registered, tmp_path):
    from support.fakellm import Reply
    fake_llm.reply(Reply(content="x", usage=USAGE_ONE),
                   Reply(content="y", usage={"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}))
    outcomes = [ValueError("malformed"), None]

    def answer(question):
        create_chat_completion(model="m", messages=[{"role": "user", "content": question}])
        exc = outcomes.pop(0)
        if exc:
            raise exc
        return "answer"

    S, A = registered(make_subject("S", answer=answer), make_evaluator("A"))
    path = data_area.write_test_set(cases=[{"id": "c1", "question": "q", "reference_answer": "r"}])
    report = tmp_path / "r.json"
    with pytest.raises(ValueError):
        Evaluation(str(path), [S], [A]).run(str(report))
    Evaluation.resume(str(report)).run(str(report))
    rep = Report.load_json(str(report))
    assert [r.case_id for r in rep.records] == ["c1"]
    assert [u.token_usage for u in rep.token_usages] == [
        {"m": USAGE_ONE}, {"m": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}]


def test_native_prediction_error_reaches_the_caller(data_area, tmp_path):
    # Raised from native code, the error has no traceback of its own.
    import functools
    S = type("S", (EvaluableQA,), {"predict": functools.partial(int, base=10)})
    ev = Evaluation(str(data_area.write_test_set()), [S], [make_evaluator("A")])
    with pytest.raises(ValueError, match="invalid literal"):
        ev.run(str(tmp_path / "r.json"))
    assert "invalid literal" in Report.load_json(str(tmp_path / "r.json")).error_msg


@pytest.mark.parametrize("where", ["predict", "evaluate"])
def test_failure_with_lone_surrogates_shows_its_banner_and_raises_its_own_error(
        data_area, tmp_path, capsys, where):
    exc = ValueError(ODD)
    S = make_subject("S", answer=lambda q: raiser(exc)() if where == "predict" and q == ODD else "a")
    A = make_evaluator("A", verdict=lambda p, c: raiser(exc)() if where == "evaluate" and c.id == ODD
                       else (1, "ok"))
    path = data_area.write_test_set(cases=[{"id": "c1", "question": "q1?", "reference_answer": "r"},
                                           {"id": ODD, "question": ODD, "reference_answer": ODD}])
    with pytest.raises(ValueError) as info:
        Evaluation(str(path), [S], [A]).run(str(tmp_path / "r.json"))
    assert info.value is exc
    shown = "odd \ufffd text \ufffd"
    out = capsys.readouterr().out
    assert f" {shown}\n\n***** Exception *****\n{shown}\n" in out
    rep = Report.load_json(str(tmp_path / "r.json"))
    assert [r.case_id for r in rep.records] == ["c1"] and rep.error_msg == ODD
