import inspect
import logging
import os
import subprocess
import sys

import pytest

from chat.util.procrunner import Command

PY = sys.executable


def run_py(code, *extra, env=None, **kw):
    return Command(PY, env)("-c", code, *extra, **kw)


class TestConstruction:
    @pytest.mark.parametrize("path", [None, b"/bin/echo", 1])
    def test_path_must_be_text(self, path):
        with pytest.raises(TypeError, match='"path"'):
            Command(path)

    @pytest.mark.parametrize("env", [os.environ, [("A", "B")], type("D", (dict,), {})()])
    def test_env_must_be_exactly_a_dict(self, env):
        with pytest.raises(TypeError, match='"env"'):
            Command(PY, env)

    def test_attributes(self):
        c = Command("/bin/true", {"X_TEST": "1"})
        assert c._path == "/bin/true"
        assert c._env["X_TEST"] == "1"
        assert c._env["PATH"] == os.environ["PATH"]

    def test_a_plain_class_with_instance_attributes(self):
        c = Command("/bin/true", env={"X_TEST": "1"})
        assert Command.__mro__ == (Command, object)
        assert (Command.__module__, Command.__qualname__) == ("chat.util.procrunner", "Command")
        assert set(vars(c)) == {"_path", "_env"} and type(c._env) is dict
        assert str(inspect.signature(Command)) == "(path: str, env: Optional[Dict[str, str]] = None)"
        call = Command.__call__
        assert (call.__name__, call.__qualname__) == ("__call__", "Command.__call__")
        assert str(inspect.signature(call)) == "(self, *args: str, timeout: Optional[int] = None)"
        assert str(inspect.signature(c)) == "(*args: str, timeout: Optional[int] = None)"

    @pytest.mark.parametrize("args,kwargs", [((), {}), ((PY, None, "x"), {}), ((PY,), {"envs": {}}),
                                             ((PY,), {"path": PY})])
    def test_construction_arguments(self, args, kwargs):
        with pytest.raises(TypeError):
            Command(*args, **kwargs)

    def test_missing_executable_noticed_only_on_call(self, tmp_path):
        c = Command(str(tmp_path / "nope"))
        with pytest.raises(FileNotFoundError):
            c()


class TestEnvironment:
    @pytest.mark.parametrize("env", [None, {}])
    def test_none_and_empty_give_copy_of_construction_time(self, env, monkeypatch):
        monkeypatch.setenv("PR_BEFORE", "before")
        c = Command(PY, env)
        monkeypatch.setenv("PR_AFTER", "after")
        out = c("-c", "import os;print(os.environ.get('PR_BEFORE'), os.environ.get('PR_AFTER'))")
        assert out == "before None\n"

    def test_env_overrides_inherited(self, monkeypatch):
        monkeypatch.setenv("PR_VAR", "inherited")
        out = run_py("import os;print(os.environ['PR_VAR'])", env={"PR_VAR": "given"})
        assert out == "given\n"


class TestCall:
    def test_empty_output_is_empty_text_not_none(self):
        assert run_py("pass") == ""

    def test_arguments_reach_program_unchanged(self):
        tricky = ["a b", "$HOME", "x;y|z", "'q'", "*"]
        out = run_py("import sys,json;print(json.dumps(sys.argv[1:]))", *tricky)
        import json
        assert json.loads(out) == tricky

    def test_no_arguments_runs_executable_alone(self, tmp_path):
        script = tmp_path / "s.sh"
        script.write_text('#!/bin/sh\necho "n=$#"\n')
        script.chmod(0o755)
        assert Command(str(script))() == "n=0\n"

    def test_nonzero_exit_gives_none_and_two_error_records(self, caplog):
        caplog.set_level(logging.ERROR, logger="chat.util.procrunner")
        out = run_py("import sys;sys.stderr.write('boom');sys.exit(1)")
        assert out is None
        records = [r for r in caplog.records if r.name == "chat.util.procrunner"]
        assert [r.levelno for r in records] == [logging.ERROR, logging.ERROR]
        assert "returned non-zero exit status 1" in records[0].getMessage()
        assert records[1].getMessage() == "boom"

    def test_nonzero_exit_with_silent_stderr_logs_empty_text(self, caplog):
        caplog.set_level(logging.ERROR, logger="chat.util.procrunner")
        assert run_py("import sys;sys.exit(3)") is None
        assert caplog.records[-1].getMessage() == ""

    def test_undecodable_stderr_after_failure_is_logged_replaced(self, caplog):
        caplog.set_level(logging.ERROR, logger="chat.util.procrunner")
        out = run_py("import sys;sys.stderr.buffer.write(b'bad\\xff');sys.exit(2)")
        assert out is None
        assert caplog.records[-1].getMessage() == "bad\ufffd"

    def test_undecodable_stdout_on_success_raises(self):
        with pytest.raises(UnicodeDecodeError):
            run_py("import sys;sys.stdout.buffer.write(b'\\xff')")

    @pytest.mark.parametrize("timeout", [True, 1.5, "1"])
    def test_timeout_type(self, timeout):
        with pytest.raises(TypeError, match='"timeout"'):
            run_py("pass", timeout=timeout)

    def test_timeout_zero_is_passed_on(self):
        with pytest.raises(subprocess.TimeoutExpired):
            run_py("import time;time.sleep(5)", timeout=0)

    def test_timeout_expiry_passes_unchanged(self, caplog):
        with pytest.raises(subprocess.TimeoutExpired):
            run_py("import time;time.sleep(5)", timeout=1)
        assert not [r for r in caplog.records if r.name == "chat.util.procrunner"]

    @pytest.mark.parametrize("kwargs", [{"cwd": "/"}, {"args": ["x"]}, {"timeout": None, "shell": True}])
    def test_unknown_keyword_refused(self, kwargs):
        with pytest.raises(TypeError, match=r"Command.__call__\(\) got an unexpected keyword argument"):
            Command(PY)("-c", "pass", **kwargs)

    @pytest.mark.parametrize("call", [
        lambda f, c: f(),
        lambda f, c: f(c, "-c", "pass", cwd="/"),
        lambda f, c: f(c, self=c),
        lambda f, c: f(c, args=("x",)),
        lambda f, c: f(timeout=1),
    ])
    def test_wrong_calls_fail_as_a_def_does(self, call):
        class Stand:
            def __call__(self, *args: str, timeout=None):
                pass

        Stand.__call__.__qualname__ = "Command.__call__"
        with pytest.raises(TypeError) as expected:
            call(Stand.__call__, Stand())
        with pytest.raises(TypeError) as got:
            call(Command.__call__, Command(PY))
        assert str(got.value) == str(expected.value)

    def test_unbound_call_needs_an_instance(self):
        with pytest.raises(TypeError):
            Command.__call__()
        assert Command.__call__(Command(PY), "-c", "print(1)") == "1\n"

    def test_docstring(self):
        assert Command.__call__.__doc__ == (
            "\n        Execute shell command and catch exceptions.\n        Returns:\n"
            "            None, if a CalledProcessError encountered\n"
            "            stdout, a string output from stdout\n        ")

    def test_subprocess_looked_up_at_call_time(self, monkeypatch):
        import chat.util.procrunner as mod
        calls = []

        class FakeSub:
            CalledProcessError = subprocess.CalledProcessError

            @staticmethod
            def run(argv, **kw):
                calls.append((argv, kw))
                return subprocess.CompletedProcess(argv, 0, b"faked", b"")

        monkeypatch.setattr(mod, "subprocess", FakeSub)
        assert Command("/bin/x", None)("a", timeout=3) == "faked"
        argv, kw = calls[0]
        assert argv == ["/bin/x", "a"]
        assert kw["capture_output"] is True and kw["check"] is True and kw["timeout"] == 3
