"""Rule files (.gitignore at any depth, the root .gitmodules and
.gitattributes) that are no regular files: pipes, sockets, links to devices,
to files outside the repository or to a file of the tree. Git reads none of
them, and neither do the rule predicate, the tree search's default filter and
the tree rendering: each such entry counts as absent, with a warning. Each
case runs in a child process with a memory cap, so that one that blocks or
reads without end fails instead of stalling the suite."""

import pytest
from support.child import run_python_json

CHILD = r'''
import json, logging, os, resource, shutil, socket, sys, tempfile
from pathlib import Path
# an endless device read must fail here, not exhaust the machine
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
from chat.ask_codebase.tools import ignorerules
from chat.ask_codebase.tools.treescan import treescan
from chat.ask_codebase.tools.visualize_directory_structure import visualize_directory_structure

kind, where = sys.argv[1], sys.argv[2]
# read as any of the three files, these lines would drop gen.py, vendor/ and big.py
RULES = "gen.py\n\tpath = vendor\nbig.py filter=lfs\n"
top = Path(tempfile.mkdtemp())
root = top / "repo"
for rel in ("a.py", "gen.py", "big.py", "vendor/v.py", "sub/deep/gen.py", "sub/deep/k.py"):
    (root / rel).parent.mkdir(parents=True, exist_ok=True)
    (root / rel).write_text("x = 1\n")
(root / "rules.txt").write_text(RULES)
(top / "outside.txt").write_text(RULES)
entry = root / where
name = entry.name

held = None
if kind == "named pipe":
    os.mkfifo(entry)
elif kind == "socket":
    held = socket.socket(socket.AF_UNIX)
    held.bind(str(entry))
elif kind == "link outside":
    os.symlink(top / "outside.txt", entry)
elif kind == "link inside":
    os.symlink(os.path.relpath(root / "rules.txt", entry.parent), entry)
else:
    os.symlink(kind.split()[-1], entry)

logs = []
class Keep(logging.Handler):
    def emit(self, record):
        logs.append([record.name, record.levelname, record.getMessage()])
logging.getLogger().addHandler(Keep())

loader = {".gitignore": ignorerules.load_gitignore_spec_from_file,
          ".gitmodules": ignorerules.load_submodule_spec_from_file,
          ".gitattributes": ignorerules.load_gitlfs_spec_from_file}[name]
PATHS = ["a.py", "gen.py", "big.py", "vendor/v.py", "sub/deep/gen.py", "sub/deep/k.py", ".git/config",
         "sub/deep/.git/x"]

def step(what):
    print(what, file=sys.stderr, flush=True)

def outcome():
    out = {}
    step("loader")
    out["loader"] = [p.pattern for p in loader(str(entry)).patterns]
    step("rule predicate")
    pred = ignorerules.git_file_of_interest_filter(str(root))
    out["rule directories"] = list(pred.keywords["skip_specs"][0])
    out["predicate"] = [pred(Path(p)) for p in PATHS]
    step("tree search")
    out["tree search"] = treescan(str(root), "x")
    if name == ".gitignore":
        step("tree rendering")
        out["tree rendering"] = visualize_directory_structure(str(root))
    return out

hostile = outcome()
if held:
    held.close()
os.unlink(entry)
absent = outcome()
if name == ".gitignore":
    # the rendering lists the entry itself: an empty file of that name holds no rule
    entry.write_text("")
    absent["tree rendering"] = visualize_directory_structure(str(root))
shutil.rmtree(top)
print(json.dumps({"entry": str(entry), "hostile": hostile, "absent": absent, "logs": logs}))
'''

KINDS = ["named pipe", "socket", "link to /dev/zero", "link to /dev/urandom", "link to /etc/passwd",
         "link outside", "link inside"]
PLACES = [".gitignore", "sub/deep/.gitignore", ".gitmodules", ".gitattributes"]


def run_child(kind, where):
    return run_python_json(CHILD, kind, where, hung=f"blocked on the {kind} at {where}")


@pytest.mark.parametrize("where", PLACES)
@pytest.mark.parametrize("kind", KINDS)
def test_rule_file_that_is_no_regular_file_counts_as_absent(kind, where):
    got = run_child(kind, where)
    assert got["hostile"] == got["absent"]
    warned = {name for name, level, message in got["logs"]
              if level == "WARNING" and message.endswith(f" passed over: {got['entry']}")}
    assert "chat.ask_codebase.tools.ignorerules" in warned
    if where.endswith(".gitignore"):
        assert "chat.ask_codebase.tools.visualize_directory_structure" in warned
