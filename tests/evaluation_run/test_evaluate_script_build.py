"""The evaluation script builds the checkout it sits in: script runs started
together (the test suite's workers, two terminals) must not build it at once."""
import os
import pty
import socket
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "evaluate.sh"

# Stands in for make: notes when each build starts and ends, and takes its
# time, so that two builds at once would overlap in the log.
FAKE_MAKE = """#!/bin/sh
echo "start $$" >> "$BUILD_LOG"
sleep 1
echo "end $$" >> "$BUILD_LOG"
"""


def test_runs_started_together_build_one_after_the_other(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "make").write_text(FAKE_MAKE)
    (bin_dir / "make").chmod(0o755)
    log = tmp_path / "builds.log"
    with socket.socket() as s:  # a port nothing listens on: the script stops after its build
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}", BUILD_LOG=str(log),
               CHAT_REPO_ROOT=str(tmp_path), OPENAI_API_KEY="sk-test",
               OPENAI_BASE_URL=f"http://127.0.0.1:{closed}/v1")
    runs, terminals = [], []
    try:
        for _ in range(3):
            master, slave = pty.openpty()  # the script wants a terminal as its input
            terminals += [master, slave]
            runs.append(subprocess.Popen(["bash", str(SCRIPT)], stdin=slave, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, env=env, cwd=ROOT))
        outs = [run.communicate(timeout=120)[0].decode(errors="replace") for run in runs]
    finally:
        for run in runs:
            if run.poll() is None:
                run.kill()
                run.wait()
        for fd in terminals:
            os.close(fd)
    assert [run.returncode for run in runs] == [2] * 3, outs
    events = log.read_text().split()
    kinds = events[0::2]
    assert kinds == ["start", "end"] * 3, events
    # each build ends before the next one starts, each by its own process
    assert all(events[i + 1] == events[i + 3] for i in range(0, len(events), 4)), events
