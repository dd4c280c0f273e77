import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

from chat.evaluation.qa.report import Report

HERE = Path(__file__).resolve().parent

CASES = [
    {"id": "c1", "question": "Which file holds the lexer?", "reference_answer": "REF-ONE lexer.py"},
    {"id": "c2", "question": "Is there a parser?", "reference_answer": "REF-TWO yes"},
]


def judge_reply(body):
    last = body["messages"][-1]["content"]
    if "Please provide a reason" in last:
        return "Because it says so."
    if "Please score" in last:
        return "7"
    return "YES"


def mentions(request, text):
    return any(text in (m.get("content") or "") for m in request["messages"])


def test_evaluate_interrupted_then_resumed_then_rendered(fake_llm, tmp_path):
    root = tmp_path / "root"
    datasets = tmp_path / "datasets"
    datasets.mkdir()
    (datasets / "two.json").write_text(json.dumps(
        {"name": "two", "description": "two cases", "cases": CASES}))
    env = dict(os.environ, CHAT_REPO_ROOT=str(root))  # fake_llm set the OPENAI_* variables
    child = {}
    interrupted = []

    def reply(body):
        if mentions(body, "REF-TWO") and not interrupted:
            interrupted.append(True)
            os.kill(child["proc"].pid, signal.SIGINT)
            time.sleep(0.5)  # answer only after the child has given up on it
        return judge_reply(body)

    fake_llm.default = reply
    answers = [["Correctness", "Rating"], ["YesWoman", "NoWoman"], "two.json", "e2e", False]
    child["proc"] = subprocess.Popen(
        [sys.executable, str(HERE / "drive_cli.py"), json.dumps(answers), str(datasets), "evaluate"],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    out, _ = child["proc"].communicate(timeout=120)
    assert child["proc"].returncode == 130, out
    assert "***** KeyboardInterrupt *****" in out

    report_path = root / "data" / "reports" / "e2e.json"
    first = Report.load_json(str(report_path))
    assert first.error_msg == "KeyboardInterrupt"
    assert first.subjects == ["YesWoman", "NoWoman"] and first.evaluators == ["Correctness", "Rating"]
    assert [(r.case_id, r.subject, r.evaluator) for r in first.records] == [
        ("c1", "YesWoman", "Correctness"), ("c1", "YesWoman", "Rating"),
        ("c1", "NoWoman", "Correctness"), ("c1", "NoWoman", "Rating")]
    assert [r.value for r in first.records] == [True, 7, True, 7]
    assert sum(mentions(r, "REF-ONE") for r in fake_llm.requests) == 8  # two per judgement

    fake_llm.requests.clear()
    before = report_path.read_bytes()
    resumed_path = tmp_path / "resumed.json"
    done = subprocess.run(
        [sys.executable, "-m", "chat.evaluation.qa", "resume", "-o", str(resumed_path), str(report_path)],
        env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert not any(mentions(r, "REF-ONE") for r in fake_llm.requests)
    assert sum(mentions(r, "REF-TWO") for r in fake_llm.requests) == 8
    assert report_path.read_bytes() == before
    resumed = Report.load_json(str(resumed_path))
    assert resumed.error_msg == "" and resumed.name == "resumed"
    assert [r.case_id for r in resumed.records] == ["c1"] * 4 + ["c2"] * 4
    assert resumed.records[:4] == first.records

    md_path = tmp_path / "resumed.md"
    rendered = subprocess.run(
        [sys.executable, "-m", "chat.evaluation.qa", "markdown", "-o", str(md_path), str(resumed_path)],
        env=env, capture_output=True, text=True, timeout=120)
    assert rendered.returncode == 0, rendered.stderr
    md = md_path.read_text()
    assert md == resumed.to_markdown()
    assert md in rendered.stdout and f"Saved markdown file: {md_path}" in rendered.stdout
    assert "| YesWoman | Correctness | 2 | 2/2 correct (100%) |" in md
