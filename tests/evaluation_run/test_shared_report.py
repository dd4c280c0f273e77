"""One process at a time writes a report: a run or resume of a report that
another live run is writing stops before its first request, and every record
of the writer stays in the report."""

import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

import chat.evaluation.qa.util as util
from chat.evaluation.qa.evaluable.base import EvaluableQA
from chat.evaluation.qa.evaluation import Evaluation
from chat.evaluation.qa.evaluator.base import EvalResult, Evaluator
from chat.evaluation.qa.report import Report
from support.child import can_refuse_flock, run_python, run_python_json
from support.fakellm import Reply

SCRIPT = Path(__file__).resolve().parent / "report_writer.py"
CASES = [{"id": f"c{i}", "question": f"q{i}?", "reference_answer": f"r{i}"} for i in range(1, 5)]
TIMEOUT = 120  # for a loaded machine; nothing waits this long when all goes well


@pytest.fixture
def area(data_area):
    data_area.write_test_set(cases=CASES)
    data_area.reports.mkdir(parents=True)
    return data_area


class Server:
    """The fake chat server, answering "answer: " and the message. The requests
    of the tags in `held` wait until `release()`; the message "first q2?"
    fails."""

    def __init__(self, fake_llm):
        self.fake_llm = fake_llm
        self.held = set()
        self.gate = threading.Event()
        fake_llm.default = self.answer

    def answer(self, body):
        content = body["messages"][-1]["content"]
        if content == "first q2?":
            return Reply(status=400, error="scripted failure")
        if content.split(" ", 1)[0] in self.held:
            self.gate.wait(TIMEOUT)
        return "answer: " + content

    def tags(self):
        return [r["messages"][-1]["content"].split(" ", 1)[0] for r in self.fake_llm.requests]

    def wait_for(self, tag, proc):
        """Until a request of `tag` has come: the run holds its report then."""
        deadline = time.monotonic() + TIMEOUT
        while tag not in self.tags():
            assert proc.poll() is None, proc.communicate()[1]
            assert time.monotonic() < deadline, f"no request of {tag}"
            time.sleep(0.02)

    def release(self):
        self.gate.set()


@pytest.fixture
def server(fake_llm):
    s = Server(fake_llm)
    yield s
    s.release()


@pytest.fixture
def start(area):
    """Starts report_writer.py with a tag and command arguments; what is still
    running at the end is killed."""
    procs = []

    def start(tag, *args):
        proc = subprocess.Popen([sys.executable, str(SCRIPT), tag, str(area.datasets), str(area.reports), *args],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        procs.append(proc)
        return proc

    yield start
    for proc in procs:
        if proc.poll() is None:
            proc.kill()
        proc.communicate()


def finish(proc):
    """The exit status and standard error of a child."""
    status, _, err = finish_with_output(proc)
    return status, err


def finish_with_output(proc):
    """The exit status, standard output and standard error of a child."""
    try:
        out, err = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        pytest.fail(f"the child hung: {proc.communicate()[1][-2000:]}")
    return proc.returncode, out, err


def succeeds(proc):
    status, err = finish(proc)
    assert status == 0, err


def predictions(path):
    report = Report.load_json(str(path))
    assert report.error_msg == ""
    return {r.case_id: r.prediction for r in report.records}


def by(*tags):
    """The predictions of a run whose cases went to the given tags in order
    (the last one takes the rest)."""
    tags = list(tags) + [tags[-1]] * (len(CASES) - len(tags))
    return {c["id"]: f"answer: {t} {c['question']}" for c, t in zip(CASES, tags)}


@pytest.mark.parametrize("command", ["evaluate", "resume"])
def test_a_second_run_of_a_report_being_written_stops_before_any_request(area, server, start, command):
    report = area.reports / "r.json"
    if command == "resume":
        # A report of a run that failed at its second case.
        assert finish(start("first", "evaluate", "r"))[0] == 1
        assert [r.case_id for r in Report.load_json(str(report)).records] == ["c1"]
        args, expected = ["resume", str(report)], by("first", "slow")
    else:
        args, expected = ["evaluate", "r"], by("slow")

    server.held.add("slow")
    slow = start("slow", *args)
    server.wait_for("slow", slow)
    before = report.read_bytes()

    status, err = finish(start("fast", *args))
    assert status == 1, err
    assert f"another run is writing the report {report}" in err.splitlines()[-1]
    assert "fast" not in server.tags()
    assert report.read_bytes() == before

    server.release()
    succeeds(slow)
    assert predictions(report) == expected


def locks_listed():
    """Whether the kernel's list of file locks shows a flock of this process."""
    with tempfile.TemporaryFile() as f:
        fcntl.flock(f.fileno(), fcntl.LOCK_EX)
        st = os.fstat(f.fileno())
        key = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
        try:
            with open("/proc/locks") as locks:
                return any(key in line.split() for line in locks)
        except OSError:
            return False


@pytest.mark.skipif(not locks_listed(), reason="the kernel's list of file locks (/proc/locks) is not to be read here")
def test_evaluate_refuses_a_report_being_written_right_after_its_name_is_given(area, server, start):
    report = area.reports / "r.json"
    server.held.add("slow")
    slow = start("slow", "evaluate", "r")
    server.wait_for("slow", slow)

    status, out, err = finish_with_output(start("fast", "evaluate", "r"))
    assert status == 1, err
    assert err.splitlines()[-1] == f"RuntimeError: another run is writing the report {report}"
    # The questions up to the report's name were asked, the Markdown one not.
    assert "Use test_set: set.json" in out and "Will save json report" not in out
    assert out.splitlines()[-1] == "unasked: 1"
    assert "fast" not in server.tags()

    server.release()
    succeeds(slow)
    assert predictions(report) == by("slow")


def test_runs_of_one_report_one_after_another_each_write_it(area, server, start):
    report = area.reports / "r.json"
    for tag in ("one", "two"):
        succeeds(start(tag, "evaluate", "r"))
        assert predictions(report) == by(tag)
    succeeds(start("three", "resume", str(report)))
    assert predictions(report) == by("two")
    assert "three" not in server.tags()
    assert os.listdir(area.reports) == ["r.json"]


def test_runs_of_different_reports_at_once_both_complete(area, server, start):
    server.held.add("slow")
    slow = start("slow", "evaluate", "r1")
    server.wait_for("slow", slow)
    succeeds(start("fast", "evaluate", "r2"))
    server.release()
    succeeds(slow)
    assert predictions(area.reports / "r1.json") == by("slow")
    assert predictions(area.reports / "r2.json") == by("fast")


def test_a_writer_killed_outright_leaves_the_report_to_the_next_run_at_once(area, server, start):
    report = area.reports / "r.json"
    server.held.add("killed")
    killed = start("killed", "evaluate", "r")
    server.wait_for("killed", killed)
    killed.kill()
    killed.wait()

    succeeds(start("next", "resume", str(report)))
    assert predictions(report) == by("next")
    assert os.listdir(area.reports) == ["r.json"]


# ---------------------------------------------------------------------------
# In one process
# ---------------------------------------------------------------------------

def judge():
    return type("A", (Evaluator,), {"description": "A", "evaluate": lambda self, p, c: EvalResult(1, "fine")})


@pytest.mark.parametrize("name", ["r.json", "r" * 245 + ".json"], ids=["short", "longest"])
def test_runs_of_a_report_this_process_is_writing_are_refused_in_any_thread(data_area, tmp_path, name):
    reports = tmp_path / "reports"
    reports.mkdir()
    path = str(reports / name)
    test_set = str(data_area.write_test_set())
    refused, intruder_calls = [], []

    def intrude():
        intruder = type("S", (EvaluableQA,), {"predict": lambda self, q: intruder_calls.append(q) or ("x", {})})
        try:
            Evaluation(test_set, [intruder], [judge()]).run(path)
        except RuntimeError as e:
            refused.append(str(e))

    class S(EvaluableQA):
        def predict(self, question):
            if question == "q1?":
                intrude()  # nested, on the writer's own thread
                t = threading.Thread(target=intrude)
                t.start()
                t.join(TIMEOUT)
            return "answer to " + question, {}

    Evaluation(test_set, [S], [judge()]).run(path)
    assert refused == [f"another run is writing the report {path}"] * 2
    assert intruder_calls == []
    assert [r.prediction for r in Report.load_json(path).records] == ["answer to q1?", "answer to q2?"]
    assert os.listdir(reports) == [name]


def test_a_resume_whose_report_another_run_wrote_since_it_was_read_is_refused(data_area, tmp_path, monkeypatch):
    path = str(tmp_path / "r.json")
    calls = []

    class S(EvaluableQA):
        def predict(self, question):
            calls.append(question)
            if question == "q2?" and len(calls) == 2:
                raise KeyboardInterrupt
            return "answer to " + question, {}

    A = judge()
    monkeypatch.setitem(util._EVALUABLES, "S", S)
    monkeypatch.setitem(util._EVALUATORS, "A", A)
    Evaluation(str(data_area.write_test_set()), [S], [A]).run(path)
    late = Evaluation.resume(path)
    Evaluation.resume(path).run(path)  # finishes the report meanwhile
    done = Path(path).read_bytes()
    calls.clear()

    with pytest.raises(RuntimeError, match=f"^another run has written the report {path} since"):
        late.run(path)
    assert calls == [] and Path(path).read_bytes() == done
    # Into another report it goes on; and its own writes never count against it.
    late.run(str(tmp_path / "other.json"))
    assert calls == ["q2?"]
    again = Evaluation.resume(path)
    again.run(path)
    again.run(path)
    assert [r.case_id for r in Report.load_json(path).records] == ["c1", "c2"]


@pytest.mark.parametrize("occupant", ["link", "directory", "pipe"])
def test_something_else_in_the_place_of_the_lock_leaves_the_run_unguarded(data_area, tmp_path, occupant):
    reports = tmp_path / "reports"
    reports.mkdir()
    # In a child: a pipe that were opened for reading would wait for a writer.
    run_python(r"""
import os, sys, warnings
from chat.evaluation.qa.evaluable.base import EvaluableQA
from chat.evaluation.qa.evaluation import Evaluation
from chat.evaluation.qa.evaluator.base import EvalResult, Evaluator
from chat.evaluation.qa.report import Report
test_set, reports, occupant = sys.argv[1:]
lock = os.path.join(reports, ".r.json.lock")
{"link": lambda: os.symlink("elsewhere", lock), "directory": lambda: os.mkdir(lock),
 "pipe": lambda: os.mkfifo(lock)}[occupant]()
S = type("S", (EvaluableQA,), {"predict": lambda self, q: ("a", {})})
A = type("A", (Evaluator,), {"description": "A", "evaluate": lambda self, p, c: EvalResult(1, "ok")})
path = os.path.join(reports, "r.json")
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter("always")
    Evaluation(test_set, [S], [A]).run(path)
assert [str(w.message) for w in seen] == [f"the report {path} is written without a lock: " + {
    "link": "Too many levels of symbolic links", "directory": "Is a directory",
    "pipe": "not a regular file"}[occupant]], [str(w.message) for w in seen]
assert len(Report.load_json(path).records) == 2
assert sorted(os.listdir(reports)) == [".r.json.lock", "r.json"], os.listdir(reports)
print("ok")
""", data_area.write_test_set(), reports, occupant, timeout=TIMEOUT)



# In a child: a run of two records; prints its warnings (the report's path as
# PATH) and the names in the report's directory.
UNGUARDED_RUN = r"""
import json, os, sys, warnings
from chat.evaluation.qa.evaluable.base import EvaluableQA
from chat.evaluation.qa.evaluation import Evaluation
from chat.evaluation.qa.evaluator.base import EvalResult, Evaluator
from chat.evaluation.qa.report import Report

def run(test_set, reports, before=lambda: None, after=lambda: None):
    S = type("S", (EvaluableQA,), {"predict": lambda self, q: ("a", {})})
    A = type("A", (Evaluator,), {"description": "A", "evaluate": lambda self, p, c: EvalResult(1, "ok")})
    evaluation = Evaluation(test_set, [S], [A])
    path = os.path.join(reports, "r.json")
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        before()
        try:
            evaluation.run(path)
        finally:
            after()
    assert len(Report.load_json(path).records) == 2
    print(json.dumps({"warnings": [str(w.message).replace(path, "PATH") for w in seen],
                      "names": sorted(os.listdir(reports))}))
"""


@pytest.mark.skipif(not can_refuse_flock(), reason="installs a Linux system-call filter")
@pytest.mark.parametrize("err, why", [("ENOLCK", "No locks available"), ("EOPNOTSUPP", "Operation not supported")])
@pytest.mark.parametrize("there", [False, True], ids=["made by the run", "there before"])
def test_where_flock_fails_the_run_goes_on_unguarded_and_removes_the_lock_file_it_made(
        data_area, tmp_path, err, why, there):
    reports = tmp_path / "reports"
    reports.mkdir()
    if there:
        (reports / ".r.json.lock").write_text("")
    got = run_python_json(UNGUARDED_RUN + r"""
import errno
from support.child import refuse_flock
refuse_flock(getattr(errno, sys.argv[3]))
run(sys.argv[1], sys.argv[2])
""", data_area.write_test_set(), reports, err, timeout=TIMEOUT)
    assert got == {"warnings": [f"the report PATH is written without a lock: {why}"],
                   "names": ([".r.json.lock"] if there else []) + ["r.json"]}


def test_a_lock_file_the_user_cannot_open_leaves_the_run_unguarded(data_area):
    # Another user's file of mode 000. Root opens any file: the run then drops
    # to an unprivileged user, in a directory all may reach and write.
    top = Path(tempfile.mkdtemp())
    try:
        top.chmod(0o755)
        reports = top / "reports"
        reports.mkdir()
        reports.chmod(0o777)
        lock = reports / ".r.json.lock"
        lock.write_text("")
        lock.chmod(0)
        got = run_python_json(UNGUARDED_RUN + r"""
lock = os.path.join(sys.argv[2], ".r.json.lock")
as_root = os.geteuid() == 0

def drop():
    if as_root:
        os.seteuid(65534)

def restore():
    if as_root:
        os.seteuid(0)

drop()
try:
    os.close(os.open(lock, os.O_RDONLY))
    print(json.dumps({"skip": "running with rights that open any file"}))
    sys.exit()
except PermissionError:
    pass
finally:
    restore()
run(sys.argv[1], sys.argv[2], drop, restore)
""", data_area.write_test_set(), reports, timeout=TIMEOUT)
    finally:
        shutil.rmtree(top)
    if "skip" in got:
        pytest.skip(got["skip"])
    assert got == {"warnings": ["the report PATH is written without a lock: Permission denied"],
                   "names": [".r.json.lock", "r.json"]}
