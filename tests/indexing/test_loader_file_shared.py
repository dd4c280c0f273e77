"""One load iterator stepped from more than one place at a time: by several
threads, or again from code that a step itself calls. A step that is already
running refuses the second entry as a generator does, and the load it belongs
to goes on losing nothing. Each case runs in a child process, so a crash or a
hang fails the test instead of the suite."""

import pytest
from support.child import run_python_json

TREE = r'''
import atexit, json, os, shutil, sys, tempfile
from loguru import logger
from chat.ask_codebase.indexing.loader.file import FileLoader, FileSource

logger.remove()
sys.setswitchinterval(1e-6)  # threads trade the interpreter as often as it allows
root = tempfile.mkdtemp()
atexit.register(shutil.rmtree, root, True)
for i in range(300):
    sub = os.path.join(root, f"d{i % 12}", f"e{i % 5}")
    os.makedirs(sub, exist_ok=True)
    # a few files of several chunks, so a step can also hand out a held chunk,
    # and empty ones, which give none, so a step goes on to the next file
    body = f"value_{i} = {i}\n" * (1500 if i % 50 == 0 else 0 if i % 10 == 3 else 1)
    with open(os.path.join(sub, f"m{i}.py"), "w") as f:
        f.write(body)

def key(doc):
    return [doc.metadata["filepath"], doc.page_content]

def plain_load(**kw):
    return [key(d) for d in FileLoader([FileSource(root, rel_root=root, **kw)]).load()]
'''

THREADS = TREE + r'''
import threading
how, rounds = sys.argv[1], int(sys.argv[2])
python_filter = {"no filter": None, "python filter": lambda p: not p.endswith("7.py")}[sys.argv[3]]
expected = plain_load(file_filter=python_filter)
results = []
for _ in range(rounds):
    it = FileLoader([FileSource(root, rel_root=root, file_filter=python_filter)]).load()
    start = threading.Barrier(8)
    got = [[] for _ in range(8)]
    refused, other = [], []

    def drain(mine):
        start.wait()
        while True:
            try:
                got[mine].append(key(next(it)))
            except StopIteration:
                return
            except ValueError as e:
                refused.append(str(e))
                if how == "stop at refusal":
                    return
            except BaseException as e:
                other.append(repr(e))
                return

    threads = [threading.Thread(target=drain, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    rest = [key(d) for d in it]  # what the threads left is still there
    results.append({"got": got, "rest": rest, "refused": refused, "other": other})
print(json.dumps({"expected": expected, "rounds": results}))
'''

REENTER = TREE + r'''
where = sys.argv[1]
inner = []
it = None

def step_again():
    try:
        inner.append(["delivered", key(next(it))])
    except StopIteration:
        inner.append(["stopped", ""])
    except ValueError as e:
        inner.append(["refused", str(e)])

def keep(path):
    step_again()
    return True

def reference(relpath):
    step_again()
    return "ref:" + relpath

def sources():
    yield FileSource(os.path.join(root, "d0"), rel_root=root)
    step_again()
    yield FileSource(os.path.join(root, "d1"), rel_root=root)

if where == "file filter":
    loader, plain = FileLoader([FileSource(root, rel_root=root, file_filter=keep)]), plain_load()
elif where == "reference maker":
    loader = FileLoader([FileSource(root, rel_root=root, ref_maker=reference)])
    plain = plain_load(ref_maker=lambda r: "ref:" + r)
else:
    loader = FileLoader(sources())
    plain = [key(d) for d in FileLoader([FileSource(os.path.join(root, d), rel_root=root)
                                         for d in ("d0", "d1")]).load()]
it = loader.load()
docs = [key(d) for d in it]
print(json.dumps({"docs": docs, "plain": plain, "inner": inner}))
'''


def run_child(script, *args):
    return run_python_json(script, *args, timeout=120, hung="the shared load hung")


def ordered_part_of(part, whole):
    rest = iter(whole)
    return all(item in rest for item in part)


@pytest.mark.parametrize("flt", ["no filter", "python filter"])
@pytest.mark.parametrize("how", ["retry on refusal", "stop at refusal"])
def test_threads_sharing_one_load_get_every_document_once(how, flt):
    result = run_child(THREADS, how, "3", flt)
    expected = result["expected"]
    assert len(expected) > 250
    for r in result["rounds"]:
        assert r["other"] == []
        assert set(r["refused"]) <= {"generator already executing"}
        for mine in r["got"]:
            # one iterator hands out in one order, whichever thread asks
            assert ordered_part_of(mine, expected)
        delivered = [doc for mine in r["got"] for doc in mine]
        if how == "retry on refusal":
            assert r["rest"] == []
        assert sorted(delivered + r["rest"]) == sorted(expected)


@pytest.mark.parametrize("where", ["file filter", "reference maker", "sources iterable"])
def test_step_entered_again_from_inside_a_step_is_refused(where):
    result = run_child(REENTER, where)
    assert result["inner"], "the load never called back"
    assert {tuple(i) for i in result["inner"]} == {("refused", "generator already executing")}
    assert result["docs"] == result["plain"]
