"""A run killed outright (kill -9, out of memory) keeps every finished record
on disk, and resume continues from there."""

import json
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import chat.evaluation.qa.util as util
from chat.evaluation.qa.evaluable.base import EvaluableQA
from chat.evaluation.qa.evaluation import Evaluation
from chat.evaluation.qa.evaluator.base import EvalResult, Evaluator
from chat.evaluation.qa.report import EvalRecord, Report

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

    assert [(done(r), r.error_msg != "") for r in seen] == [([("c1", "A")], True)]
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
