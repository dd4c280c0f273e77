import inspect
import json
import os
import re
import subprocess
import sys

import pytest
import questionary
from click.testing import CliRunner
from questionary.question import Question

import chat.evaluation.qa.commands.evaluate as evaluate_cmd
import chat.evaluation.qa.util as util
from chat.evaluation.qa.cli import cli
from chat.evaluation.qa.commands.evaluate import evaluate
from chat.evaluation.qa.commands.markdown import markdown
from chat.evaluation.qa.commands.resume import resume
from chat.evaluation.qa.commands.show import show
from chat.evaluation.qa.evaluable.base import EvaluableQA
from chat.evaluation.qa.evaluation import Evaluation
from chat.evaluation.qa.evaluator.base import EvalResult, Evaluator
from chat.evaluation.qa.report import Report


class Echo(EvaluableQA):
    def predict(self, question):
        if question == "stop?":
            raise KeyboardInterrupt
        return f"answer to {question}", {}


class Exact(Evaluator):
    description = "exact match"

    def evaluate(self, prediction, case):
        return EvalResult(prediction == case.reference_answer, "compared")


class Loose(Evaluator):
    description = "anything goes"

    def evaluate(self, prediction, case):
        return EvalResult(10, "fine")


@pytest.fixture
def registry(monkeypatch):
    monkeypatch.setattr(util, "_EVALUATORS", {"Exact": Exact, "Loose": Loose})
    monkeypatch.setattr(util, "_EVALUABLES", {"Echo": Echo})


@pytest.fixture
def questions(monkeypatch):
    """Real questionary questions, answered from a script; every question asked is
    recorded as (kind, message, keywords)."""
    script, asked = [], []

    def recording(kind):
        real = getattr(questionary, kind)

        def make(message, **kw):
            question = real(message, **kw)  # questionary's own checks of choices and default
            asked.append((kind, message, kw))
            return question

        return make

    for kind in ("checkbox", "select", "text", "confirm"):
        monkeypatch.setattr(questionary, kind, recording(kind))

    def ask(self, *args, **kwargs):
        assert script, f"no answer scripted for {asked[-1][1]!r}"
        answer = script.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    monkeypatch.setattr(Question, "ask", ask)
    return script, asked


EVALUATOR_Q = "Select evaluators. (at least one)"
SUBJECT_Q = "Select QA models to evaluate. (at least one)"
TEST_SET_Q = "Select a test set."
NAME_Q = "Enter a report name to save the result (in json)."
MD_Q = ("Also create a markdown file?\nYou can still create a markdown report from the json result "
        "after the evaluation.")


def test_evaluate_asks_remembers_and_runs(data_area, registry, questions):
    script, asked = questions
    data_area.write_test_set()
    script += [["Loose", "Exact"], ["Echo"], "set.json", "", True]
    result = CliRunner().invoke(evaluate, [])
    assert result.exit_code == 0, result.output

    assert [(k, m) for k, m, _ in asked] == [("checkbox", EVALUATOR_Q), ("checkbox", SUBJECT_Q),
                                            ("select", TEST_SET_Q), ("text", NAME_Q), ("confirm", MD_Q)]
    assert [(c.title, c.checked) for c in asked[0][2]["choices"]] == [("Exact", False), ("Loose", False)]
    assert asked[1][2] == {"choices": ["Echo"]}
    assert asked[2][2] == {"choices": ["set.json"], "default": None}
    default_name = asked[3][2]["default"]
    assert re.fullmatch(r"report_\d{8}_\d{6}", default_name)
    assert asked[4][2] == {"default": False}

    lines = result.output.splitlines()
    assert lines[:5] == [
        "Use evaluators: ['Loose', 'Exact']",
        "Will Evaluate: ['Echo']",
        "Use test_set: set.json",
        f"Will save json report: data/reports/{default_name}.json",
        f"Will create markdown: data/reports/{default_name}.md",
    ]
    report = Report.load_json(str(data_area.reports / f"{default_name}.json"))
    assert report.evaluators == ["Loose", "Exact"] and report.subjects == ["Echo"]
    assert report.test_set_path == str(data_area.datasets / "set.json")
    assert len(report.records) == 4 and report.error_msg == ""
    assert (data_area.reports / f"{default_name}.md").is_file()
    assert json.loads(util.cli_cache.path.read_text()) == {
        "evaluation.get_evaluator_from_name": ["Loose", "Exact"], "evaluation.test_set": "set.json"}


def test_evaluate_with_a_name_and_no_markdown(data_area, registry, questions):
    script, _ = questions
    data_area.write_test_set()
    script += [["Exact"], ["Echo"], "set.json", "mine", False]
    result = CliRunner().invoke(evaluate, ["-v"])
    assert result.exit_code == 0, result.output
    assert "Will save json report: data/reports/mine.json\n" in result.output
    assert "Will create markdown" not in result.output
    assert "\n===> Echo Ans:\n" in result.output  # verbose trace
    assert sorted(p.name for p in data_area.reports.iterdir()) == ["mine.json"]


def test_evaluate_prechecks_the_evaluators_chosen_last_that_are_still_offered(
        data_area, registry, questions):
    script, asked = questions
    data_area.write_test_set()
    util.cli_cache.set_cache("evaluation.get_evaluator_from_name", ["Loose", "Gone"])
    script += [["Loose"], ["Echo"], "set.json", "r", False]
    assert CliRunner().invoke(evaluate, []).exit_code == 0
    assert [(c.title, c.checked) for c in asked[0][2]["choices"]] == [("Exact", False), ("Loose", True)]


@pytest.mark.parametrize("cached, default", [
    (None, None),
    ("set.json", "set.json"),
    ("gone.json", None),  # no longer offered: not a default
])
def test_evaluate_test_set_default(data_area, registry, questions, cached, default):
    script, asked = questions
    data_area.write_test_set()
    data_area.write_test_set("other.json")
    if cached:
        util.cli_cache.set_cache("evaluation.test_set", cached)
    script += [["Exact"], ["Echo"], "other.json", "r", False]
    result = CliRunner().invoke(evaluate, [])
    assert result.exit_code == 0, result.output
    assert asked[2][2] == {"choices": ["other.json", "set.json"], "default": default}
    assert util.cli_cache.get_cache("evaluation.test_set") == "other.json"


def test_evaluate_asks_again_after_an_empty_choice(data_area, registry, questions):
    script, asked = questions
    data_area.write_test_set()
    script += [[], ["Exact"], [], ["Echo"], "set.json", "r", False]
    assert CliRunner().invoke(evaluate, []).exit_code == 0
    assert [m for _, m, _ in asked[:4]] == [EVALUATOR_Q, EVALUATOR_Q, SUBJECT_Q, SUBJECT_Q]


@pytest.mark.parametrize("cancel_at", range(5))
@pytest.mark.parametrize("cancel", [None, EOFError()], ids=["ctrl-c", "end-of-input"])
def test_cancelling_any_question_aborts(data_area, registry, questions, cancel_at, cancel):
    script, asked = questions
    data_area.write_test_set()
    answers = [["Exact"], ["Echo"], "set.json", "r", True]
    answers[cancel_at] = cancel
    script += answers
    result = CliRunner().invoke(evaluate, [])
    assert result.exit_code == 1 and "Aborted!" in result.output
    assert len(asked) == cancel_at + 1
    assert not data_area.reports.exists()


def test_evaluate_fails_on_a_broken_test_set_before_the_report_name(data_area, registry, questions):
    script, asked = questions
    (data_area.datasets / "broken.json").write_text("{not json")
    script += [["Exact"], ["Echo"], "broken.json"]
    result = CliRunner().invoke(evaluate, [])
    assert isinstance(result.exception, ValueError)
    assert len(asked) == 3
    assert util.cli_cache.get_cache("evaluation.test_set") == "broken.json"


@pytest.mark.parametrize("answers, stored", [
    ([["Gone"]], ["Gone"]),                                   # unknown evaluator
    ([["Exact"], ["Nobody"]], ["Exact"]),                     # unknown subject
])
def test_unknown_names_fail_after_the_evaluators_are_remembered(data_area, registry, questions, answers,
                                                                stored):
    script, _ = questions
    script += answers
    result = CliRunner().invoke(evaluate, [])
    assert isinstance(result.exception, ValueError)
    assert util.cli_cache.get_cache("evaluation.get_evaluator_from_name") == stored


def test_report_dir_outside_repo_root_fails_before_the_run(data_area, registry, questions, monkeypatch,
                                                          tmp_path):
    script, _ = questions
    data_area.write_test_set()
    monkeypatch.setattr(evaluate_cmd, "REPORT_DIR", tmp_path / "elsewhere")
    script += [["Exact"], ["Echo"], "set.json", "r", False]
    result = CliRunner().invoke(evaluate, [])
    assert isinstance(result.exception, ValueError)
    assert "Will save json report" not in result.output
    assert not (tmp_path / "elsewhere").exists()


def test_interrupted_evaluate_exits_130(data_area, registry, questions):
    script, _ = questions
    data_area.write_test_set(cases=[{"id": "c1", "question": "q1?", "reference_answer": "r"},
                                    {"id": "c2", "question": "stop?", "reference_answer": "r"}])
    script += [["Exact"], ["Echo"], "set.json", "r", False]
    result = CliRunner().invoke(evaluate, [])
    assert result.exit_code == 130
    assert "***** KeyboardInterrupt *****" in result.output
    report = Report.load_json(str(data_area.reports / "r.json"))
    assert report.error_msg == "KeyboardInterrupt" and len(report.records) == 1


# ---------------------------------------------------------------------------
# resume
# ---------------------------------------------------------------------------

@pytest.fixture
def stopped_report(data_area, registry, tmp_path):
    """A report of a run interrupted at its second case, and the test set it ran."""
    test_set = data_area.write_test_set()
    path = tmp_path / "stopped.json"
    text = test_set.read_text()
    test_set.write_text(text.replace('"q2?"', '"stop?"'))
    Evaluation(str(test_set), [Echo], [Exact]).run(str(path))
    test_set.write_text(text)
    assert len(Report.load_json(str(path)).records) == 1
    return path


@pytest.mark.parametrize("output", [None, "", "new.json"])
def test_resume_writes_to_output_or_over_the_input(stopped_report, tmp_path, output):
    before = stopped_report.read_bytes()
    args = [str(stopped_report)]
    if output is not None:
        args += ["-o", str(tmp_path / output) if output else ""]
    result = CliRunner().invoke(resume, args)
    assert result.exit_code == 0, result.output
    assert result.output == ""  # quiet run: only the printer's user target
    target = tmp_path / output if output else stopped_report
    report = Report.load_json(str(target))
    assert [r.case_id for r in report.records] == ["c1", "c2"] and report.error_msg == ""
    if output:
        assert stopped_report.read_bytes() == before


def test_resume_of_an_interrupted_run_exits_130(stopped_report, data_area, tmp_path):
    test_set = data_area.datasets / "set.json"
    test_set.write_text(test_set.read_text().replace('"q2?"', '"stop?"'))
    result = CliRunner().invoke(resume, [str(stopped_report), "-o", str(tmp_path / "again.json")])
    assert result.exit_code == 130
    assert Report.load_json(str(tmp_path / "again.json")).error_msg == "KeyboardInterrupt"


def test_resume_refuses_a_missing_report(tmp_path):
    result = CliRunner().invoke(resume, [str(tmp_path / "none.json")])
    assert result.exit_code == 2 and "does not exist" in result.output


# ---------------------------------------------------------------------------
# markdown and show
# ---------------------------------------------------------------------------

@pytest.fixture
def small_report(tmp_path):
    path = tmp_path / "r.json"
    Report(name="r", date="2024-01-01 00:00:00", test_set_path="t.json", subjects=["S"],
           evaluators=["E"], description="Using test set <t>").dump_json(str(path))
    return path


@pytest.mark.parametrize("output", [None, "", "out.md"])
def test_markdown_prints_and_saves(small_report, tmp_path, output):
    md = Report.load_json(str(small_report)).to_markdown()
    target = tmp_path / "out.md"
    target.write_text("old")
    args = [str(small_report)] + ([] if output is None else ["-o", str(tmp_path / output) if output else ""])
    result = CliRunner().invoke(markdown, args)
    assert result.exit_code == 0, result.output
    expected = f"Load json report: {small_report}\nReport in Markdown:\n{md}\n"
    if output:
        expected += f"Saved markdown file: {target}\n"
        assert target.read_text() == md
    else:
        assert target.read_text() == "old"
    assert result.output == expected


def test_markdown_output_that_cannot_be_written(small_report, tmp_path):
    target = tmp_path / "missing" / "out.md"
    result = CliRunner().invoke(markdown, [str(small_report), "-o", str(target)])
    assert isinstance(result.exception, FileNotFoundError)
    assert Report.load_json(str(small_report)).to_markdown() in result.output
    assert "Saved markdown file" not in result.output


def test_markdown_file_is_written_in_the_default_encoding(tmp_path):
    path, target = tmp_path / "r.json", tmp_path / "out.md"
    Report(name="r", date="d", test_set_path="t.json", description="caf\u00e9").dump_json(str(path))
    # An ASCII locale without UTF-8 mode; the terminal itself takes UTF-8.
    env = dict(os.environ, LC_ALL="C", LANG="C", PYTHONCOERCECLOCALE="0", PYTHONUTF8="0",
               PYTHONIOENCODING="utf-8", CHAT_REPO_ROOT=str(tmp_path))
    done = subprocess.run([sys.executable, "-m", "chat.evaluation.qa", "markdown", str(path), "-o", str(target)],
                          env=env, capture_output=True, text=True, encoding="utf-8", timeout=60)
    assert done.returncode != 0 and "UnicodeEncodeError" in done.stderr
    assert "caf\u00e9" in done.stdout and "Saved markdown file" not in done.stdout


def test_markdown_of_an_unreadable_report_prints_nothing(tmp_path):
    path = tmp_path / "r.json"
    path.write_text("{not json")
    result = CliRunner().invoke(markdown, [str(path)])
    assert result.exception is not None and result.output == ""


def test_show_lists_registry_entries_in_order(monkeypatch, tmp_path):
    monkeypatch.setattr(util, "_EVALUATORS", {"Zeta": None, "Alpha": None})
    monkeypatch.setattr(util, "_EVALUABLES", {})
    monkeypatch.setattr(util, "DATASET_DIR", tmp_path)
    (tmp_path / "a.json").write_text(json.dumps({"description": "first\nsecond line"}))
    (tmp_path / "b.json").write_text(json.dumps({"description": "other"}))
    result = CliRunner().invoke(show, [])
    assert result.exit_code == 0
    assert result.output == (
        "\n# Available evaluators:\n- Zeta\n- Alpha\n"
        "\n# Evaluable subjects:\n\n"
        "\n# Available test sets:\n- a.json:\n    first\nsecond line\n\n- b.json:\n    other\n\n")


@pytest.mark.parametrize("command, texts", [
    ("evaluate", ["Run evaluations.", "-v, --verbose", "Verbose mode."]),
    ("resume", ["Usage: cli resume [OPTIONS] JSON_PATH",
                "Resume an evaluation from the json report in JSON_PATH.", "-o, --output PATH",
                "Output to a new json file if specified. Otherwise, overwrite the input file.",
                "Verbose mode."]),
    ("markdown", ["Usage: cli markdown [OPTIONS] JSON_PATH",
                  "Generate a markdown report from the json report in JSON_PATH.", "Output path."]),
    ("show", ["Show available evaluators and evaluable subjects."]),
])
def test_command_help(data_area, command, texts):
    result = CliRunner().invoke(cli, [command, "--help"])
    assert result.exit_code == 0
    flat = " ".join(result.output.split())
    for text in texts:
        assert " ".join(text.split()) in flat


@pytest.mark.parametrize("command, signature", [
    (evaluate, "(verbose: bool)"),
    (resume, "(json_path: str, output: str, verbose: bool)"),
    (markdown, "(json_path: str, output: str)"),
    (show, "()"),
])
def test_command_functions_have_the_documented_signatures(command, signature):
    assert str(inspect.signature(command.callback)) == signature
    assert command.callback.__name__ == command.name


ANSI = "\x1b[1mbold\x1b[0m"


def test_markdown_text_reaches_stdout_as_it_is(tmp_path):
    path = tmp_path / "r.json"
    Report(name="r", date="d", test_set_path="t.json", description=ANSI).dump_json(str(path))
    md = Report.load_json(str(path)).to_markdown()
    assert ANSI in md
    result = CliRunner().invoke(markdown, [str(path)])
    assert result.output == f"Load json report: {path}\nReport in Markdown:\n{md}\n"


def test_show_lists_names_as_they_are(monkeypatch, tmp_path):
    monkeypatch.setattr(util, "_EVALUATORS", {ANSI: None})
    monkeypatch.setattr(util, "_EVALUABLES", {})
    monkeypatch.setattr(util, "DATASET_DIR", tmp_path)
    (tmp_path / "a.json").write_text(json.dumps({"description": ANSI}))
    result = CliRunner().invoke(show, [])
    assert result.output == (f"\n# Available evaluators:\n- {ANSI}\n\n# Evaluable subjects:\n\n"
                             f"\n# Available test sets:\n- a.json:\n    {ANSI}\n\n")
