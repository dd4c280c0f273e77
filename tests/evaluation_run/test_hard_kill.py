"""A run killed outright (kill -9, out of memory) keeps every finished record
on disk, and resume continues from there."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import chat.evaluation.qa.util as util
from chat.evaluation.qa.evaluable.base import EvaluableQA
from chat.evaluation.qa.evaluation import Evaluation
from chat.evaluation.qa.evaluator.base import EvalResult, Evaluator
from chat.evaluation.qa.report import EvalRecord, Report
from chat.util.misc import write_text_atomic
from chat.util.openai_util import create_chat_completion

SCRIPT = Path(__file__).resolve().parent / "killed_run.py"
CASES = [{"id": f"c{i}", "question": f"q{i}?", "reference_answer": f"r{i}"} for i in range(1, 5)]


def killed(*args):
    proc = subprocess.run([sys.executable, str(SCRIPT), *args], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == -signal.SIGKILL, proc.stdout + proc.stderr


def done(report):
    return [(r.case_id, r.evaluator) for r in report.records]


def pairs(*case_ids):
    return [(c, e) for c in case_ids for e in ("A", "B")]


@pytest.fixture
def same_classes(monkeypatch):
    """Subject and evaluators of the child's names that finish every case."""
    class S(EvaluableQA):
        def predict(self, question):
            return "answer to " + question, {}

    def judge(name):
        return type(name, (Evaluator,), {"description": name,
                                         "evaluate": lambda self, p, c: EvalResult(1, "fine")})

    monkeypatch.setitem(util._EVALUABLES, "S", S)
    monkeypatch.setitem(util._EVALUATORS, "A", judge("A"))
    monkeypatch.setitem(util._EVALUATORS, "B", judge("B"))


def test_killed_run_and_killed_resume_keep_their_records(data_area, tmp_path, same_classes):
    test_set = data_area.write_test_set(cases=CASES)
    first = tmp_path / "reports" / "r.json"

    killed("q3?", "evaluate", str(test_set), str(first))

    report = Report.load_json(str(first))
    assert done(report) == pairs("c1", "c2")
    assert [u.case_id for u in report.token_usages] == ["c1", "c2"]
    assert report.error_msg  # never reads as a complete run
    assert not Path(str(first) + ".md").exists()

    # A resumed run into a new file, killed the same way one case later: the
    # input stays as it was, the output holds what the resume added.
    before = first.read_bytes()
    second = tmp_path / "reports" / "r2.json"
    killed("q4?", "resume", str(first), "-o", str(second))
    assert first.read_bytes() == before
    resumed = Report.load_json(str(second))
    assert done(resumed) == pairs("c1", "c2", "c3")
    assert resumed.error_msg

    Evaluation.resume(str(second)).run(str(second))
    final = Report.load_json(str(second))
    assert done(final) == pairs("c1", "c2", "c3", "c4")
    assert [u.case_id for u in final.token_usages] == ["c1", "c2", "c3", "c4"]
    assert final.error_msg == ""


def test_report_on_disk_mid_run_is_marked_unfinished(data_area, tmp_path):
    path = tmp_path / "r.json"
    seen = []

    class S(EvaluableQA):
        def predict(self, question):
            if path.exists():
                seen.append(Report.load_json(str(path)))
            return "a", {}

    A = type("A", (Evaluator,), {"description": "A",
                                 "evaluate": lambda self, p, c: EvalResult(True, "ok")})
    Evaluation(str(data_area.write_test_set()), [S], [A]).run(str(path), str(tmp_path / "r.md"))

    # The first is the report written before the first prediction.
    assert [(done(r), r.error_msg != "") for r in seen] == [([], True), ([("c1", "A")], True)]
    assert "**Incomplete run**" in seen[0].to_markdown()
    end = Report.load_json(str(path))
    assert (done(end), end.error_msg) == ([("c1", "A"), ("c2", "A")], "")
    assert (tmp_path / "r.md").read_text() == end.to_markdown()


def test_report_of_an_earlier_run_still_loads_and_resumes(data_area, tmp_path, same_classes):
    # As runs wrote it before reports were kept on disk during the run:
    # stopped after the first case by an error.
    test_set = data_area.write_test_set(cases=CASES[:2])
    record = {"case_id": "c1", "question": "q1?", "subject": "S", "prediction": "answer to q1?",
              "prediction_extra": {}, "expected": "r1", "value": 1, "reason": "fine"}
    old = {
        "name": "old", "date": "2024-01-01 00:00:00", "test_set_path": str(test_set),
        "subjects": ["S"], "evaluators": ["A", "B"],
        "records": [dict(record, evaluator=e, id=EvalRecord.gen_eval_record_id(
            case_id="c1", question="q1?", subject="S", evaluator=e)) for e in ("A", "B")],
        "token_usages": [{"case_id": "c1", "question": "q1?", "subject": "S", "token_usage": {}}],
        "description": "Using test set <tiny>", "error_msg": "Connection error.",
    }
    path = tmp_path / "old.json"
    path.write_text(json.dumps(old, indent=2))

    assert "- **Incomplete run**: Connection error." in Report.load_json(str(path)).to_markdown()
    Evaluation.resume(str(path)).run(str(path))
    final = Report.load_json(str(path))
    assert done(final) == pairs("c1", "c2") and final.error_msg == ""


# ---------------------------------------------------------------------------
# The report before the first prediction; what killed writes leave
# ---------------------------------------------------------------------------

def asking_subject():
    class S(EvaluableQA):
        def predict(self, question):
            create_chat_completion(model="m", messages=[{"role": "user", "content": question}])
            return "a", {}
    return S


@pytest.mark.parametrize("blocked", ["parent is a file", "path is a directory"])
def test_report_that_cannot_be_written_stops_the_run_before_any_request(
        data_area, fake_llm, tmp_path, capsys, blocked):
    fake_llm.default = "fine"
    if blocked == "parent is a file":
        (tmp_path / "reports").write_text("")
    else:
        (tmp_path / "reports" / "r.json").mkdir(parents=True)
    A = type("A", (Evaluator,), {"description": "A",
                                 "evaluate": lambda self, p, c: EvalResult(True, "ok")})
    ev = Evaluation(str(data_area.write_test_set()), [asking_subject()], [A])
    with pytest.raises(OSError):
        ev.run(str(tmp_path / "reports" / "r.json"))
    assert fake_llm.requests == []
    assert "*****" not in capsys.readouterr().out


def test_resume_into_its_own_report_keeps_its_records_from_the_start(data_area, tmp_path, monkeypatch):
    path = tmp_path / "r.json"
    seen, resuming = [], []

    class S(EvaluableQA):
        def predict(self, question):
            if resuming:
                seen.append(Report.load_json(str(path)))
            elif question == "q2?":
                raise ValueError("boom")
            return "answer to " + question, {}

    A = type("A", (Evaluator,), {"description": "A",
                                 "evaluate": lambda self, p, c: EvalResult(1, "fine")})
    monkeypatch.setitem(util._EVALUABLES, "S", S)
    monkeypatch.setitem(util._EVALUATORS, "A", A)
    test_set = data_area.write_test_set(cases=CASES[:3])
    with pytest.raises(ValueError):
        Evaluation(str(test_set), [S], [A]).run(str(path))

    resuming.append(True)
    Evaluation.resume(str(path)).run(str(path))
    first = seen[0]
    assert [r.case_id for r in first.records] == ["c1"] and [u.case_id for u in first.token_usages] == ["c1"]
    assert first.error_msg.startswith("Unfinished")
    assert [r.case_id for r in Report.load_json(str(path)).records] == ["c1", "c2", "c3"]


def write_left_behind(path, text="partial"):
    """What a write of `path` killed before its rename leaves: the writer's own
    temporary file, made by the writer itself."""
    before = set(os.listdir(os.path.dirname(path)))
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(os, "replace", lambda src, dst: None)
        write_text_atomic(path, text)
    (name,) = set(os.listdir(os.path.dirname(path))) - before
    return os.path.join(os.path.dirname(path), name)


def test_next_run_removes_the_temporary_files_killed_writes_of_its_reports_left(data_area, tmp_path):
    reports = tmp_path / "reports"
    reports.mkdir()
    json_path, md_path = str(reports / "r.json"), str(reports / "r.md")
    stale = [write_left_behind(json_path) for _ in range(3)] + [write_left_behind(md_path)]
    fresh = write_left_behind(json_path)  # a writer at work may still rename it
    others = [".r.json.swp", ".r.json.0123456789abcdef.tmp.bak", ".r.json.0123456789ABCDEF.tmp",
              "r.json.0123456789abcdef.tmp", ".r.json.0123456789abcde.tmp",
              ".other.json.0123456789abcdef.tmp", ".x.r.json.0123456789abcdef.tmp"]
    for name in others:
        (reports / name).write_text("mine")
    os.symlink(str(tmp_path / "elsewhere"), str(reports / ".r.json.fedcba9876543210.tmp"))
    os.mkdir(str(reports / ".r.json.00112233445566ff.tmp"))
    old = time.time() - 3600
    for p in stale + [str(reports / n) for n in others]:
        os.utime(p, (old, old))
    kept = {os.path.basename(fresh), *others, ".r.json.fedcba9876543210.tmp",
            ".r.json.00112233445566ff.tmp"}

    A = type("A", (Evaluator,), {"description": "A",
                                 "evaluate": lambda self, p, c: EvalResult(True, "ok")})
    S = type("S", (EvaluableQA,), {"predict": lambda self, q: ("a", {})})
    Evaluation(str(data_area.write_test_set()), [S], [A]).run(json_path, md_path)

    assert set(os.listdir(reports)) == kept | {"r.json", "r.md"}
    assert all((reports / n).read_text() == "mine" for n in others)


def test_temporary_files_of_long_report_names_are_told_apart(data_area, tmp_path):
    reports = tmp_path / "reports"
    reports.mkdir()
    # Temporary names of both are shortened to the same beginning.
    json_path, other_path = str(reports / ("r" * 245 + ".json")), str(reports / ("r" * 244 + "s.json"))
    stale, others = write_left_behind(json_path), write_left_behind(other_path)
    fresh = write_left_behind(json_path)
    old = time.time() - 3600
    for p in (stale, others):
        os.utime(p, (old, old))

    A = type("A", (Evaluator,), {"description": "A",
                                 "evaluate": lambda self, p, c: EvalResult(True, "ok")})
    S = type("S", (EvaluableQA,), {"predict": lambda self, q: ("a", {})})
    Evaluation(str(data_area.write_test_set()), [S], [A]).run(json_path)

    assert set(os.listdir(reports)) == {os.path.basename(p) for p in (json_path, others, fresh)}
