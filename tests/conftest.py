import ipaddress
import os
import socket
import sys

import pytest

from support.fakellm import FakeLLM
from support.trees import git, write_tree

# No test may reach a real service: outgoing connections go to loopback only.
_real_connect = socket.socket.connect
_real_connect_ex = socket.socket.connect_ex


def _check_address(sock, address):
    if sock.family in (socket.AF_INET, socket.AF_INET6):
        host = address[0]
        try:
            ok = ipaddress.ip_address(host).is_loopback
        except ValueError:
            ok = host == "localhost"
        if not ok:
            raise ConnectionRefusedError(f"tests may not connect to {host}")


def _guarded_connect(self, address):
    _check_address(self, address)
    return _real_connect(self, address)


def _guarded_connect_ex(self, address):
    _check_address(self, address)
    return _real_connect_ex(self, address)


socket.socket.connect = _guarded_connect
socket.socket.connect_ex = _guarded_connect_ex


@pytest.hookimpl(tryfirst=True)
def pytest_sessionfinish(session):
    """Once the tests are done, pytest removes the directories of earlier
    runs, this user's other sessions' included, by recursion: a tree deeper
    than the recursion limit (a deep-tree test stopped before its clean-up)
    would end every later session with a RecursionError."""
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 20000))


@pytest.fixture(scope="session", autouse=True)
def _child_pythonpath(pytestconfig):
    """Interpreters that tests start import `support` as the tests do."""
    paths = [str(p) for p in pytestconfig.getini("pythonpath")]
    if os.environ.get("PYTHONPATH"):
        paths.append(os.environ["PYTHONPATH"])
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("PYTHONPATH", os.pathsep.join(paths))
        yield


@pytest.fixture(scope="session")
def _fake_llm_server():
    server = FakeLLM().start()
    yield server
    server.stop()


@pytest.fixture
def fake_llm(_fake_llm_server, monkeypatch):
    """The fake chat-completion server, reset, with the openai client pointed at it."""
    _fake_llm_server.reset()
    monkeypatch.setenv("OPENAI_BASE_URL", _fake_llm_server.base_url)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test-dummy")
    yield _fake_llm_server
    _fake_llm_server.reset()


@pytest.fixture
def make_git_repo(tmp_path):
    """Factory: a git repository with the given files committed on 'main'."""
    counter = [0]

    def make(files, name=None, commit=True):
        counter[0] += 1
        root = tmp_path / (name or f"repo{counter[0]}")
        root.mkdir(parents=True)
        git(root, "init", "-q", "-b", "main")
        write_tree(root, files)
        if commit:
            git(root, "add", "-A")
            git(root, "commit", "-q", "-m", "initial")
        return root

    return make
