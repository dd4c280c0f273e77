"""Entries of a source tree that cannot be loaded as text files: links that
lead nowhere, special files, files that cannot be read. Each load runs in a
child process, so a load that blocks on such an entry fails instead of
hanging the suite."""
import json
import os
import subprocess
import sys

import pytest

CHILD = r'''
import json, os, resource, shutil, socket, sys, tempfile
# a load that reads an endless device must fail here, not exhaust the machine
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
from loguru import logger
from chat.ask_codebase.indexing.loader.file import FileLoader, FileSource

case, as_file_source = sys.argv[1], sys.argv[2] == "file"
root = tempfile.mkdtemp()
os.chmod(root, 0o755)
good, bad = os.path.join(root, "good.py"), os.path.join(root, "bad.py")
with open(good, "w") as f:
    f.write("good = 1\n")
os.chmod(good, 0o644)
held = None
if case == "link loop":
    os.symlink("bad.py", bad)
elif case == "dangling link":
    os.symlink(os.path.join(root, "missing.py"), bad)
elif case == "named pipe":
    os.mkfifo(bad)
elif case in ("link to /dev/null", "link to /dev/zero"):
    os.symlink(case.split()[-1], bad)
elif case == "socket":
    held = socket.socket(socket.AF_UNIX)
    held.bind(bad)
elif case == "unreadable":
    with open(bad, "w") as f:
        f.write("secret = 1\n")
    os.chmod(bad, 0)

messages = []
logger.add(lambda m: messages.append((m.record["level"].name, m.record["message"])), format="{message}")
list(FileLoader([FileSource(good)]).load())   # everything imported before rights are dropped
as_root = os.geteuid() == 0
if case == "unreadable" and as_root:   # rights are only in the way of a plain user
    os.setegid(65534)
    os.seteuid(65534)
try:
    if case == "unreadable" and os.access(bad, os.R_OK, effective_ids=os.access in os.supports_effective_ids):
        print(json.dumps({"skip": "the file stays readable with these rights"}))
        sys.exit(0)
    sources = [FileSource(bad), FileSource(good)] if as_file_source else [FileSource(root, rel_root=root)]
    docs = [(d.metadata["filepath"], d.page_content) for d in FileLoader(sources).load()]
finally:
    if as_root:
        os.seteuid(0)
        os.setegid(0)
    shutil.rmtree(root)
print(json.dumps({"bad": bad, "docs": docs, "logs": messages}))
'''

CASES = ["link loop", "dangling link", "named pipe", "link to /dev/null", "link to /dev/zero", "socket",
         "unreadable"]


def run_child(case, shape):
    try:
        out = subprocess.run([sys.executable, "-c", CHILD, case, shape], capture_output=True, text=True,
                             timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the load blocked on the {case}")
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout.splitlines()[-1])
    if "skip" in result:
        pytest.skip(result["skip"])
    return result


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs links and special files of POSIX systems")
@pytest.mark.parametrize("case", CASES)
def test_entry_that_is_no_readable_file_is_passed_over(case):
    result = run_child(case, "dir")
    assert [doc for doc in result["docs"]] == [["good.py", "good = 1"]]
    assert ["INFO", "Skip file: " + result["bad"]] in result["logs"]


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs links and special files of POSIX systems")
def test_unreadable_file_given_as_the_source_is_passed_over():
    # the only one of these that a file source yields: the others are no regular files
    result = run_child("unreadable", "file")
    assert [os.path.basename(p) for p, _ in result["docs"]] == ["good.py"]
    assert result["logs"] == [["INFO", "Skip file: " + result["bad"]]]
