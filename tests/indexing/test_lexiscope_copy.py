"""The code index's tree copy against the host's shutil.copytree: the same
copy, the same calls of the ignore callback and the same gathered errors, on
trees with links, unreadable entries and a callback that raises. Each case
runs in a child, which gives up root's rights for the copies so that
unreadable entries are unreadable."""

import pytest

from support.child import run_python_json

COMPARE = r"""
import atexit, json, os, shutil, sys, tempfile
from support.trees import write_tree
from chat.ask_codebase.indexing import lexiscope

case = sys.argv[1]
top = tempfile.mkdtemp()
os.chmod(top, 0o755)
unreadable = []
def out_of_reach(*parts):
    unreadable.append(os.path.join(src, *parts))
    os.chmod(unreadable[-1], 0)
@atexit.register
def clean():
    for path in unreadable:
        os.chmod(path, 0o755)
    shutil.rmtree(top, True)
src = os.path.join(top, "src")
write_tree(src, {"a.py": "A", "sub/b.py": "B", "sub/deeper/c.py": "C", "z/d.py": "D"})
write_tree(os.path.join(top, "outside"), {"o.py": "O"})
out = os.path.join(top, "out")
os.mkdir(out)
os.chmod(out, 0o777)
dst = os.path.join(out, "dst")

raise_in, raised = None, None
if case == "links":
    os.symlink("a.py", os.path.join(src, "to_file.py"))
    os.symlink("sub", os.path.join(src, "to_dir"))
    os.symlink(os.path.join(top, "outside"), os.path.join(src, "sub", "out"))
elif case == "dangling link":
    os.symlink("nowhere.py", os.path.join(src, "sub", "gone.py"))
elif case == "pipe":
    os.mkfifo(os.path.join(src, "sub", "pipe"))
elif case == "unreadable file":
    out_of_reach("sub", "b.py")
elif case == "unreadable directory":
    out_of_reach("sub", "deeper")
elif case == "everything at once":
    os.symlink("nowhere.py", os.path.join(src, "gone.py"))
    out_of_reach("sub", "b.py")
    out_of_reach("sub", "deeper")
    out_of_reach("a.py")
else:  # the callback raises in a directory: OSError gathered below the top, anything else stops the copy
    where, raised = case.split(" raises ")
    raise_in = src if where == "top" else os.path.join(src, "sub", where)

def copy_with(copy):
    calls = []
    def ignore(directory, names):
        calls.append([directory, list(names)])
        if directory == raise_in:
            raise PermissionError(13, "refused", directory) if raised == "OSError" else ValueError("filter broke")
        return [n for n in names if n == "z"]
    if os.geteuid() == 0:  # rights are only in the way of a plain user
        os.setegid(65534)
        os.seteuid(65534)
    try:
        copy(src, dst, ignore)
        ended = None
    except shutil.Error as e:
        ended = ["Error", [[os.fspath(s), os.fspath(d), why] for s, d, why in e.args[0]]]
    except Exception as e:
        ended = [type(e).__name__, str(e)]
    finally:
        if os.getuid() == 0:
            os.seteuid(0)
            os.setegid(0)
    tree = []
    for dirpath, dirnames, filenames in os.walk(dst):
        dirnames.sort()
        rel = os.path.relpath(dirpath, dst)
        tree.append([rel, "dir", oct(os.stat(dirpath).st_mode)])
        for name in sorted(filenames):
            with open(os.path.join(dirpath, name), "rb") as f:
                tree.append([os.path.join(rel, name), f.read().decode()])
    if os.path.exists(dst):
        shutil.rmtree(dst)
    return {"calls": calls, "ended": ended, "tree": tree}

host = copy_with(lambda s, d, ignore: shutil.copytree(s, d, ignore=ignore))
port = copy_with(lexiscope._copytree)
print(json.dumps({"host": host, "port": port}))
"""

CASES = {
    # case: how the host's copy ends
    "links": None,
    "dangling link": "Error",
    "pipe": "Error",
    "unreadable file": "Error",
    "unreadable directory": "Error",
    "everything at once": "Error",
    "deeper raises OSError": "Error",
    "top raises OSError": "PermissionError",
    "deeper raises ValueError": "ValueError",
}


@pytest.mark.parametrize("case", list(CASES))
def test_copy_is_the_host_tree_copy(case):
    got = run_python_json(COMPARE, case, timeout=60)
    host, port = got["host"], got["port"]
    assert (host["ended"] or [None])[0] == CASES[case]  # the case does what it is meant to
    assert port["calls"] == host["calls"]
    assert port["ended"] == host["ended"]
    assert port["tree"] == host["tree"]
