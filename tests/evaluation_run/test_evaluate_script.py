import json
import os
import pty
import re
import select
import socket
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from chat.evaluation.qa.report import Report

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "evaluate.sh"
DOWN, SPACE, ENTER = "\x1b[B", " ", "\r"


def test_script_says_what_to_set_without_an_endpoint(tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("OPENAI_")}
    done = subprocess.run(["bash", str(SCRIPT)], env=env, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=60)
    assert done.returncode == 2
    assert "OPENAI_API_KEY is not set" in done.stderr
    assert "export OPENAI_API_KEY=" in done.stderr and "export OPENAI_BASE_URL=" in done.stderr


class Terminal:
    """The script on a pseudo-terminal, answered like a user at the keyboard."""

    def __init__(self, argv, env):
        self.master, slave = pty.openpty()
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env,
                                     cwd=ROOT, start_new_session=True)
        os.close(slave)
        self.seen = ""

    def _read(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.master, 65536)
        except OSError:  # the child closed the terminal
            return None
        if not data:
            return None
        self.seen += re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", data.decode("utf-8", "replace"))
        return True

    def expect(self, text, timeout=60):
        deadline = time.time() + timeout
        while text not in self.seen:
            if time.time() > deadline or self._read(0.2) is None:
                raise AssertionError(f"{text!r} not shown; terminal so far:\n{self.seen[-3000:]}")
        self.seen = self.seen[self.seen.index(text) + len(text):]

    def send(self, *keys):
        for key in keys:
            time.sleep(0.15)
            os.write(self.master, key.encode())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=5)
        os.close(self.master)

    def wait(self, timeout=120):
        deadline = time.time() + timeout
        while self.proc.poll() is None and time.time() < deadline:
            self._read(0.2)
        return self.proc.wait(timeout=5)


def judge(body):
    last = body["messages"][-1]["content"]
    return "Because." if "Please provide a reason" in last else "YES"


def test_script_runs_the_bundled_test_set_against_the_configured_endpoint(fake_llm, tmp_path):
    fake_llm.default = judge
    env = dict(os.environ, CHAT_REPO_ROOT=str(tmp_path), TERM="xterm")
    with Terminal(["bash", str(SCRIPT)], env) as term:
        term.expect(f"Endpoint: {fake_llm.base_url}")
        term.expect("Select evaluators")
        term.send(SPACE, ENTER)                          # Correctness
        term.expect("Select QA models to evaluate")
        term.send(DOWN, DOWN, DOWN, DOWN, SPACE, ENTER)  # YesWoman
        term.expect("Select a test set")
        term.send(ENTER)                                 # tinycalc_basics.json
        term.expect("Enter a report name")
        term.send("\x15", "scripted", ENTER)         # clear the default name first
        term.expect("Also create a markdown file?")
        term.send("y")
        assert term.wait() == 0, term.seen

    report = Report.load_json(str(tmp_path / "data" / "reports" / "scripted.json"))
    assert (report.subjects, report.evaluators, report.error_msg) == (["YesWoman"], ["Correctness"], "")
    assert report.test_set_path.endswith("tinycalc_basics.json")
    assert [r.value for r in report.records] == [True] * len(report.records) and report.records
    assert (tmp_path / "data" / "reports" / "scripted.md").is_file()
    assert (tmp_path / "data" / "code_repo" / "tinycalc" / ".git").is_dir()
    assert len(fake_llm.requests) == 2 * len(report.records)


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Listing:
    """A server on 127.0.0.1 that answers every GET with one status, and a
    model listing or an error, or the body given."""

    def __init__(self, status, body=None, content_type="application/json"):
        if body is None:
            body = json.dumps({"object": "list", "data": []} if status == 200 else
                              {"error": {"message": f"status {status}"}}).encode()

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.base_url = "http://127.0.0.1:%d/v1" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Silent:
    """A socket on 127.0.0.1 whose connections the system accepts and that
    never answers, as a server busy with another request; until closed."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.base_url = "http://127.0.0.1:%d/v1" % self.sock.getsockname()[1]

    def close(self):
        self.sock.close()


@pytest.fixture
def endpoint():
    """The base URL of: a closed port (None), a server answering with a
    status (an int, or a tuple of Listing's arguments), or a silent one."""
    servers = []

    def make(answer):
        if answer is None:
            return f"http://127.0.0.1:{closed_port()}/v1"
        if answer == "silent":
            servers.append(Silent())
        else:
            servers.append(Listing(*answer) if isinstance(answer, tuple) else Listing(answer))
        return servers[-1].base_url

    yield make
    for server in servers:
        server.close()


@pytest.mark.parametrize("status, refusal, note", [
    (None, "does not answer", None),
    (401, "refused the key in OPENAI_API_KEY", None),
    (200, None, None),
    # A key that may not list models may still ask for completions.
    (403, None, "The LLM endpoint {url}/ answered its model listing with HTTP 403; going on."),
    # A server without a model listing.
    (404, None, "The LLM endpoint {url}/ answered its model listing with HTTP 404; going on."),
], ids=["no connection", "refused key", "model list", "HTTP 403", "HTTP 404"])
def test_script_checks_the_endpoint_before_asking_anything(endpoint, tmp_path, status, refusal, note):
    base_url = endpoint(status)
    env = dict(os.environ, CHAT_REPO_ROOT=str(tmp_path), TERM="xterm", OPENAI_API_KEY="sk-test",
               OPENAI_BASE_URL=base_url)
    if refusal:
        # A terminal as its input, as a user has; what it writes is read apart.
        master, slave = pty.openpty()
        try:
            done = subprocess.run(["bash", str(SCRIPT)], stdin=slave, capture_output=True, text=True,
                                  env=env, cwd=ROOT, timeout=120)
        finally:
            os.close(slave)
            os.close(master)
        assert done.returncode == 2, done.stdout + done.stderr
        assert refusal in done.stderr and base_url in done.stderr
        assert "Select" not in done.stdout + done.stderr
        return
    with Terminal(["bash", str(SCRIPT)], env) as term:
        if note:
            term.expect(note.format(url=base_url))
        term.expect("Select evaluators")


@pytest.mark.parametrize("answer, note", [
    ("silent", "accepted the connection but did not answer its model listing within 10 s"),
    ((200, b"<html><body>\n<h1>Index</h1></body></html>", "text/html"),
     "answered its model listing with HTTP 200 but no model list "
     "(text/html: '<html><body> <h1>Index</h1></body></html>')"),
    ((200, b'{"data": [', "application/json"),
     "answered its model listing with HTTP 200 but no model list (application/json:"),
    ((200, b'{"status": "ok"}', "application/json"),
     "answered its model listing with HTTP 200 but no model list (application/json:"),
], ids=["silent", "HTML page", "broken JSON", "other JSON"])
def test_script_notes_what_a_present_endpoint_answered_and_goes_on(endpoint, tmp_path, answer, note):
    base_url = endpoint(answer)
    env = dict(os.environ, CHAT_REPO_ROOT=str(tmp_path), TERM="xterm", OPENAI_API_KEY="sk-test",
               OPENAI_BASE_URL=base_url)
    with Terminal(["bash", str(SCRIPT)], env) as term:
        # Every note names the endpoint it is about.
        term.expect(f"The LLM endpoint {base_url}/ {note}")
        term.expect("; going on.")
        term.expect("Select evaluators")
