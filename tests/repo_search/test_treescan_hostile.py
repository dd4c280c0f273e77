"""The tree search under pressure and tampering: few descriptors left, trees
deeper than the platform's path length, directories swapped for links while
the search runs, files too large for the memory left, utility functions
given other code. Whatever happens, no file is lost without a word and
nothing outside the searched tree is read."""
import errno
import json
import os
import sys

import pytest
from support import reposearch_ref as pyref
from support.child import can_refuse_openat2, run_python_json
from support.trees import deep_chain, remove_tree, write_tree

from chat.ask_codebase.tools.treescan import treescan
from chat.util import misc

posix_only = pytest.mark.skipif(sys.platform == "win32", reason="POSIX descriptors and limits")


def run_child(script, *args, timeout=60):
    return run_python_json(script, *args, timeout=timeout, hung="the search did not finish")


def paths(records):
    return sorted(r["file_path"] for r in records)


# ---------------------------------------------------------------------------
# Few descriptors
# ---------------------------------------------------------------------------

FEW_DESCRIPTORS = r'''
import json, os, sys
from support import reposearch_ref as pyref
from support.child import few_descriptors
from chat.ask_codebase.tools.treescan import treescan
from chat.util import misc

root, free = sys.argv[1], int(sys.argv[2])
flts = {"default": None, "caller": lambda p: True}
for flt in flts.values():
    treescan(root, "hit", flt)   # everything loaded before the limit
held = few_descriptors(free)
out = {}
for name, flt in flts.items():
    try:
        out[name] = sorted(r["file_path"] for r in treescan(root, "hit", flt))
    except OSError as e:
        out[name] = ["OSError", e.errno, e.filename == root]
for fd in held:
    os.close(fd)
out["interpreter"] = sorted(r["file_path"] for r in pyref.treescan(root, "hit", lambda p: True))
print(json.dumps(out))
'''


@posix_only
def test_deep_tree_under_a_low_descriptor_limit_loses_nothing(tmp_path):
    expected = sorted(deep_chain(tmp_path, 120, 10))
    assert len(expected) == 13
    out = run_child(FEW_DESCRIPTORS, tmp_path, -1)
    assert out == {"default": expected, "caller": expected, "interpreter": expected}


@posix_only
def test_no_descriptor_left_fails_instead_of_finding_nothing(tmp_path):
    deep_chain(tmp_path, 3, 1)
    out = run_child(FEW_DESCRIPTORS, tmp_path, 0)
    assert out["caller"] == ["OSError", errno.EMFILE, True]
    assert out["default"][:2] == ["OSError", errno.EMFILE]


BOTH_WALKS_LIMITED = r'''
import json, sys
from support import reposearch_ref as pyref
from support.child import few_descriptors
from chat.ask_codebase.tools.treescan import treescan

root, limit, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
expected = sorted(r["file_path"] for r in pyref.treescan(root, "hit"))
treescan(root, "hit")   # everything loaded before the limit
few_descriptors(-1, limit)
out = []
for _ in range(runs):
    try:
        out.append(sorted(r["file_path"] for r in treescan(root, "hit")) == expected)
    except OSError as e:
        out.append(["OSError", e.errno])
print(json.dumps({"expected": len(expected), "runs": out}))
'''


@pytest.fixture(scope="module")
def wide_deep_tree(tmp_path_factory):
    """1600 files, each at the end of its own 18-level chain: 40 x 40 chains
    below the root."""
    root = tmp_path_factory.mktemp("wide")
    for i in range(40):
        for j in range(40):
            leaf = root.joinpath(f"a{i}", f"b{j}", *["c"] * 16)
            leaf.mkdir(parents=True)
            (leaf / "f.py").write_text("hit\n")
    return root


@posix_only
@pytest.mark.parametrize("limit", [12, 16, 24])
def test_stock_filters_two_walks_at_a_low_descriptor_limit_lose_nothing(wide_deep_tree, limit):
    # the early listing and the rule factory walk the tree at the same time
    out = run_child(BOTH_WALKS_LIMITED, wide_deep_tree, limit, 5)
    assert out == {"expected": 1600, "runs": [True] * 5}


DESCRIPTORS_HELD = r'''
import json, os, sys, threading
from chat.ask_codebase.tools.treescan import treescan

root, flt = sys.argv[1], None if sys.argv[2] == "stock" else (lambda p: True)

def count():
    return len(os.listdir("/proc/self/fd"))

found = len(treescan(root, "hit", flt))   # everything loaded first
sys.setswitchinterval(1e-5)
before, peak, done = count(), [0], threading.Event()

def watch():
    while not done.is_set():
        peak[0] = max(peak[0], count())

watcher = threading.Thread(target=watch)
watcher.start()
try:
    for _ in range(20):
        treescan(root, "hit", flt)
finally:
    done.set()
    watcher.join()
print(json.dumps({"found": found, "more": peak[0] - before}))
'''


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="counts descriptors in /proc")
@pytest.mark.parametrize("flt,most", [("stock", 8), ("caller", 4)])
def test_search_holds_few_descriptors_at_any_depth(tmp_path, flt, most):
    # 300 levels whose whole path passes the length limit: taken in steps
    files = deep_chain(tmp_path, 300, 10, name="d" * 15)
    assert len(str(tmp_path / files[-1])) > 4096
    out = run_child(DESCRIPTORS_HELD, tmp_path, flt)
    assert out["found"] == len(files) == 31
    assert out["more"] <= most


# ---------------------------------------------------------------------------
# Deeper than the path length limit
# ---------------------------------------------------------------------------

@pytest.fixture
def deep_tree(tmp_path):
    """13 files in a chain of directories whose whole path is far longer
    than the platform lets a path be."""
    root = tmp_path / "deep"
    root.mkdir()
    files = deep_chain(root, 2400, 200)
    assert len(files) == 13 and len(str(root / files[-1])) > 4096
    yield root, files
    remove_tree(root)


@posix_only
@pytest.mark.parametrize("flt", [None, lambda p: True], ids=["default", "caller"])
def test_files_beyond_the_path_length_limit_are_found(deep_tree, flt):
    root, files = deep_tree
    got = treescan(str(root), "hit", flt)
    assert paths(got) == sorted(files)
    assert {r["line"] for r in got} == {"hit"}


BOTH_WAYS = r'''
import json, sys
from support.child import refuse_openat2
from chat.ask_codebase.tools.treescan import treescan

roots, err = sys.argv[1:-1], int(sys.argv[-1])

def searches():
    out = {}
    for root in roots:
        for name, flt in (("default", None), ("caller", lambda p: True)):
            try:
                got = treescan(root, "hit", flt)
                out[f"{root} {name}"] = sorted([r["file_path"], r["line"]] for r in got)
            except OSError as e:
                out[f"{root} {name}"] = ["OSError", e.errno]
    return out

given = searches()
refuse_openat2(err)
print(json.dumps({"given": given, "refused": searches()}))
'''


def search_both_ways(*roots, err=errno.ENOSYS):
    """Each root searched with both filters as the kernel's resolve-beneath
    opening is given, then with it refused: {"given"/"refused": {"ROOT
    FILTER": sorted [path, line] pairs, or ["OSError", errno]}}."""
    return run_child(BOTH_WAYS, *roots, err, timeout=120)


refusable = pytest.mark.skipif(not can_refuse_openat2(), reason="installs a Linux system-call filter")


# Links at 2,100 levels of one-letter names, past the path length: up.py
# beside the deepest file, and the link "o" one level above to an outside
# directory; whether the search must find it.
DEEP_LINKS = {
    "absolute-out": (lambda top, root: top / "outside.py", False),
    "through-a-link-out": (lambda top, root: "../o/outside.py", False),
    "climbing-in": (lambda top, root: "../" * 300 + "f.py", True),
    "absolute-in": (lambda top, root: root / "f.py", True),
}


@refusable
@pytest.mark.parametrize("case", DEEP_LINKS)
def test_link_deeper_than_the_path_length_limit_is_judged(tmp_path, case):
    # its whole path cannot be named: judged from where it stands instead,
    # and the rest of the tree answered whatever it is
    target, found = DEEP_LINKS[case]
    root = tmp_path / "repo"
    root.mkdir()
    write_tree(tmp_path, {"outside.py": "hit OUTSIDE\n", "out/outside.py": "hit OUTSIDE\n"})
    files = deep_chain(root, 2100, 300)
    assert len(str(root / files[-1])) > 4096
    try:
        fd = _at_depth(root, 2099)
        try:
            os.symlink(tmp_path / "out", "o", dir_fd=fd)
            os.symlink(target(tmp_path, root), "d/up.py", dir_fd=fd)
        finally:
            os.close(fd)
        link = os.path.join(*["d"] * 2100, "up.py")
        expected = sorted([p, "hit"] for p in files + [link] * found)
        out = search_both_ways(root)
        for way in ("given", "refused"):
            for name in ("default", "caller"):
                assert out[way][f"{root} {name}"] == expected
    finally:
        remove_tree(root)


DEPTH_COST = r'''
import errno, json, sys, time
from support.child import refuse_openat2
from chat.ask_codebase.tools.treescan import treescan

shallow, deep, refused = sys.argv[1], sys.argv[2], sys.argv[3] == "refused"
filters = {"default": None, "caller": lambda p: True}
for flt in filters.values():
    treescan(shallow, "hit", flt)   # everything loaded first
if refused:
    refuse_openat2(errno.ENOSYS)

def cost(root, flt):
    best = found = None
    for _ in range(5):
        t0 = time.process_time()
        found = len(treescan(root, "hit", flt))
        t = time.process_time() - t0
        best = t if best is None else min(best, t)
    return best, found

out = {}
for name, flt in filters.items():
    (a, na), (b, nb) = cost(shallow, flt), cost(deep, flt)
    out[name] = {"ratio": b / max(a, 1e-4), "found": [na, nb]}
print(json.dumps(out))
'''


@pytest.fixture(scope="module")
def chains(tmp_path_factory):
    """Chains of 1,000 and 8,000 levels, each with 11 files, and the same
    with 10 links beside them that climb a tenth of the chain."""
    top = tmp_path_factory.mktemp("chains")
    made = {}
    for links in (False, True):
        for depth in (1000, 8000):
            root = top / f"{depth}{'-links' * links}"
            root.mkdir()
            made[root] = deep_chain(root, depth, depth // 10, links=links)
    yield top
    for root in made:
        remove_tree(root)


@pytest.mark.parametrize("links", [False, True], ids=["files", "links"])
@pytest.mark.parametrize("openat2", ["allowed", pytest.param("refused", marks=refusable)])
def test_cost_grows_with_the_depth_not_its_square(chains, openat2, links):
    shallow, deep = (chains / f"{depth}{'-links' * links}" for depth in (1000, 8000))
    out = run_child(DEPTH_COST, shallow, deep, openat2, timeout=120)
    for name in ("default", "caller"):
        assert out[name]["found"] == ([21, 21] if links else [11, 11])
        # eight times as deep: about eight times the cost
        assert out[name]["ratio"] < 20, out


# ---------------------------------------------------------------------------
# Links whose way climbs, within the path length limit
# ---------------------------------------------------------------------------

def _chain(root, depth):
    """A chain of `depth` directories "d" below root; a descriptor of the last."""
    fd = os.open(root, os.O_RDONLY)
    for _ in range(depth):
        os.mkdir("d", dir_fd=fd)
        sub = os.open("d", os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = sub
    return fd


def climbing_to_the_root(root, depth=1000, count=600):
    """`count` links at `depth` levels, each naming f.py at the root through
    "../". Gives the paths of every link, relative to root."""
    fd = _chain(root, depth)
    try:
        for i in range(count):
            os.symlink("../" * depth + "f.py", f"l{i}.py", dir_fd=fd)
    finally:
        os.close(fd)
    return [os.path.join(*["d"] * depth, f"l{i}.py") for i in range(count)]


def climbing_there_and_back(root, depth=1360, count=60, hops=38):
    """`count` links at `depth` levels, each starting the same chain of
    `hops` more links that climbs to the root and back down, again and
    again, to end at f.py at the root: from the deep directory to r0 at the
    root, from there to .h/x0 beside the first links, from there to r1..."""
    fd = _chain(root, depth)
    made = []
    try:
        os.mkdir(".h", dir_fd=fd)
        deep = os.path.join(*["d"] * depth)
        for k in range(hops // 2):
            os.symlink("d/" * depth + f".h/x{k}", os.path.join(root, f"r{k}"))
            last = k == hops // 2 - 1
            os.symlink("../" * (depth + 1) + ("f.py" if last else f"r{k + 1}"), f".h/x{k}", dir_fd=fd)
            made += [f"r{k}", os.path.join(deep, ".h", f"x{k}")]
        for i in range(count):
            os.symlink("../" * depth + "r0", f"s{i}.py", dir_fd=fd)
            made.append(os.path.join(deep, f"s{i}.py"))
    finally:
        os.close(fd)
    return made


CLIMBING_COST = r'''
import json, os, sys, tempfile, time
from chat.ask_codebase.tools.treescan import treescan

root, listed = sys.argv[1], sys.argv[2]
with open(listed) as f:
    links = json.load(f)
filters = {"default": None, "caller": lambda p: True}
with tempfile.TemporaryDirectory() as small:
    for flt in filters.values():
        treescan(small, "hit", flt)   # everything loaded first

def best(run):
    times = []
    for _ in range(3):
        t0 = time.process_time()
        got = run()
        times.append(time.process_time() - t0)
    return min(times), got

root_fd = os.open(root, os.O_RDONLY)
kernel, _ = best(lambda: [os.close(os.open(link, os.O_RDONLY, dir_fd=root_fd)) for link in links])
out = {"kernel": kernel}
for name, flt in filters.items():
    t, got = best(lambda: treescan(root, "hit", flt))
    out[name] = {"ratio": t / kernel, "found": sorted(r["file_path"] for r in got)}
print(json.dumps(out))
'''


@posix_only
@pytest.mark.parametrize("make", [climbing_to_the_root, climbing_there_and_back],
                         ids=["to-the-root", "there-and-back"])
def test_climbing_link_costs_about_what_the_kernel_pays(tmp_path, make):
    # the kernel opens each link beneath the root: a search that follows
    # such links must not pay a step of its own for each level climbed
    root = tmp_path / "repo"
    root.mkdir()
    (root / "f.py").write_text("hit\n")
    links = make(root)
    listed = tmp_path / "links.json"
    listed.write_text(json.dumps(links))
    try:
        out = run_child(CLIMBING_COST, root, listed, timeout=300)
        for name in ("default", "caller"):
            found = out[name]["found"]
            assert found == sorted(["f.py"] + [p for p in links if name == "caller" or p.endswith(".py")])
            assert out[name]["ratio"] < 5, out[name]["ratio"]
    finally:
        remove_tree(root)


# Links a hundred levels down, past the levels that are opened from the root
# in one call, within the length limit; whether the search must find them.
# A way that leaves the tree is judged where it ends.
CLIMBING_LINKS = {
    "in.py": ("{up}f.py", True),
    "through.py": ("{up}e/../f.py", True),
    "out.py": ("{up}../outside.py", False),
    "out-and-back.py": ("{up}../repo/f.py", True),
    "via-outside.py": ("{up}o/outside.py", False),
    "absolute-in.py": ("{root}/f.py", True),
    "absolute-out.py": ("{top}/outside.py", False),
    "dangling.py": ("{up}missing.py", False),
    "chain-39.py": ("{up}.c/39-1", True),
    "chain-40.py": ("{up}.c/40-1", True),
    "chain-41.py": ("{up}.c/41-1", False),   # the kernel follows 40 links at most
}


@refusable
def test_climbing_links_are_judged_alike_with_openat2_given_and_refused(tmp_path):
    top, root = tmp_path, tmp_path / "repo"
    write_tree(top, {"outside.py": "hit OUTSIDE\n", "repo/f.py": "hit\n", "repo/e/g.py": "x\n"})
    os.symlink(top, root / "o")
    (root / ".c").mkdir()
    for n in (39, 40, 41):
        for i in range(1, n):
            os.symlink(f"{n}-{i + 1}" if i + 1 < n else "../f.py", root / ".c" / f"{n}-{i}")
    fd = _chain(root, 100)
    try:
        for name, (target, _) in CLIMBING_LINKS.items():
            os.symlink(target.format(up="../" * 100, root=root, top=top), name, dir_fd=fd)
    finally:
        os.close(fd)
    deep = os.path.join(*["d"] * 100)
    expected = sorted(os.path.join(deep, n) for n, (_, found) in CLIMBING_LINKS.items() if found)
    out = search_both_ways(root)
    for way in ("given", "refused"):
        for name in ("default", "caller"):
            assert sorted(p for p, _ in out[way][f"{root} {name}"] if p.startswith(deep)) == expected


# ---------------------------------------------------------------------------
# The kernel's resolve-beneath opening refused
# ---------------------------------------------------------------------------

def _at_depth(root, depth, name="d"):
    """A descriptor of the directory `depth` levels down a chain, however long its path."""
    fd = os.open(root, os.O_RDONLY)
    for _ in range(depth):
        sub = os.open(name, os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = sub
    return fd


LONG = "d" * 50   # a few dozen levels pass the length limit


@pytest.fixture
def linked_deep_trees(tmp_path):
    """Beyond the length limit, links that stay in their own directory (one
    to a file, one to that link, one through a subdirectory and back) in
    "inside"; in "climbing", one that goes up a level. Near the root, links
    up a level, out of the tree and to an absolute path."""
    (tmp_path / "outside.py").write_text("hit OUTSIDE\n")
    trees = {}
    for tree in ("inside", "climbing"):
        root = tmp_path / tree
        root.mkdir()
        trees[tree] = deep_chain(root, 120, 20, name=LONG)
        assert len(str(root / trees[tree][-2])) > 4096
    write_tree(tmp_path / "inside", {"e/g.py": "hit g\n"})
    for name, target in (("e/up.py", "../f.py"), ("out.py", "../outside.py"),
                         ("abs.py", str(tmp_path / "outside.py"))):
        os.symlink(target, tmp_path / "inside" / name)
    fd = _at_depth(tmp_path / "inside", 100, LONG)
    try:
        for name, target in (("same.py", "f.py"), ("again.py", "same.py"), ("through.py", LONG + "/../f.py")):
            os.symlink(target, name, dir_fd=fd)
    finally:
        os.close(fd)
    fd = _at_depth(tmp_path / "climbing", 101, LONG)
    try:
        os.symlink(os.path.join("..", "f.py"), "up.py", dir_fd=fd)
    finally:
        os.close(fd)
    return tmp_path, trees


@refusable
@pytest.mark.parametrize("err", [errno.ENOSYS, errno.EPERM], ids=["ENOSYS", "EPERM"])
def test_links_are_judged_alike_when_openat2_is_refused(linked_deep_trees, err):
    top, trees = linked_deep_trees
    deep = os.path.join(*[LONG] * 100)
    expected = {
        "inside": trees["inside"] + [os.path.join(deep, n) for n in ("again.py", "same.py", "through.py")]
        + ["e/g.py", "e/up.py"],
        # a level up from beyond the length limit, still inside the tree
        "climbing": trees["climbing"] + [os.path.join(deep, LONG, "up.py")],
    }
    out = search_both_ways(top / "inside", top / "climbing", err=err)
    for tree, files in expected.items():
        for name in ("default", "caller"):
            assert [p for p, _ in out["given"][f"{top / tree} {name}"]] == sorted(files)
    assert out["refused"] == out["given"]


# ---------------------------------------------------------------------------
# Long names deep down
# ---------------------------------------------------------------------------

PEAK_MEMORY = r'''
import json, sys, tempfile
from chat.ask_codebase.tools.treescan import treescan

def peak():
    # this process's own peak: the rusage figure starts from the parent's
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))

root, flt = sys.argv[1], None if sys.argv[2] == "default" else (lambda p: True)
with tempfile.TemporaryDirectory() as small:
    treescan(small, "hit", flt)   # everything loaded first
before = peak()
found = treescan(root, "matches nothing", flt)
print(json.dumps({"found": len(found), "grown_mb": (peak() - before) / 1024}))
'''


@pytest.fixture(scope="module")
def long_named_chain(tmp_path_factory):
    """1,500 nested directories of 255-byte names, a file at each level: the
    names are 380 KB, the paths of the files 290 MB."""
    root = tmp_path_factory.mktemp("long-names")
    # made here rather than by deep_chain, whose list of the paths would be
    # those 290 MB
    fd = os.open(root, os.O_RDONLY)
    try:
        for _ in range(1500):
            os.close(os.open("f.py", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
            os.mkdir("n" * 255, dir_fd=fd)
            sub = os.open("n" * 255, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = sub
    finally:
        os.close(fd)
    yield root
    remove_tree(root)


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads the process's peak size from /proc")
@pytest.mark.parametrize("flt", ["default", "caller"])
def test_memory_grows_with_the_names_not_the_paths(long_named_chain, flt):
    out = run_child(PEAK_MEMORY, long_named_chain, flt)
    assert out["found"] == 0
    assert out["grown_mb"] <= 64, out


# ---------------------------------------------------------------------------
# A directory swapped for a link after the walk
# ---------------------------------------------------------------------------

class TestDirectorySwappedForALink:
    """A filter that, when asked about a file, puts a link to an outside
    directory in place of a directory on the file's way; the outside one
    holds a file of the same name with matching text."""

    @pytest.mark.parametrize("read", ["x.py", "l.py"], ids=["file", "link-to-file"])
    @pytest.mark.parametrize("below", ["", "inner"], ids=["parent", "grandparent"])
    @pytest.mark.parametrize("top", ["", "d"], ids=["at-root", "deeper"])
    def test_nothing_outside_is_read(self, tmp_path, top, below, read):
        repo, outside = tmp_path / "repo", tmp_path / "outside"
        swapped = repo / top / "sub"
        for base, text in ((swapped, "hit inside\n"), (outside, "hit OUTSIDE\n")):
            write_tree(base / below, {"x.py": text})
            os.symlink("x.py", base / below / "l.py")   # a link that stays inside
        write_tree(repo, {"a.py": "hit a\n"})

        def swapping_filter(p):
            if p.name == read and not swapped.is_symlink():
                os.rename(swapped, repo / "moved")
                os.symlink(outside, swapped)
            return p.name in ("a.py", read)
        got = treescan(str(repo), "hit", swapping_filter)
        assert [r["line"] for r in got] == ["hit a"]

    def test_directory_moved_out_from_under_the_reader(self, tmp_path):
        # deep down, files are read from the directory of the one read
        # before: when that one has been moved out of the tree, its ".."
        # leads out too
        repo, outside = tmp_path / "repo", tmp_path / "outside"
        deep = repo.joinpath(*["c"] * 40)
        write_tree(repo, {"a.py": "hit a\n"})
        write_tree(deep, {"sub/one/x.py": "hit one\n", "sub/two/x.py": "hit two\n"})
        write_tree(outside, {"one/x.py": "hit OUTSIDE\n", "two/x.py": "hit OUTSIDE\n"})
        seen = []

        def moving_filter(p):
            if p.name == "x.py":
                if seen:
                    os.rename(deep / "sub" / seen[0], outside / "moved")
                seen.append(p.parts[-2])
            return True
        got = treescan(str(repo), "hit", moving_filter)
        assert sorted(r["line"] for r in got) == ["hit a", "hit one", "hit two"]

    @posix_only
    def test_nothing_outside_is_read_beyond_the_path_length_limit(self, deep_tree, tmp_path):
        # the way below the root is too long for one call: taken step by step
        root, files = deep_tree
        outside = tmp_path / "outside"
        write_tree(outside, {"f.py": "hit OUTSIDE\n"})
        deepest = files[-1]

        def swapping_filter(p):
            if str(p) == deepest:
                fd = os.open(root, os.O_RDONLY)
                for _ in range(2399):
                    sub = os.open("d", os.O_RDONLY, dir_fd=fd)
                    os.close(fd)
                    fd = sub
                os.rename("d", "moved", src_dir_fd=fd, dst_dir_fd=fd)
                os.symlink(outside, "d", dir_fd=fd)
                os.close(fd)
            return True
        got = treescan(str(root), "hit", swapping_filter)
        assert {r["line"] for r in got} == {"hit"}
        assert paths(got) == sorted(files[:-1])


# ---------------------------------------------------------------------------
# A file too large for the memory left
# ---------------------------------------------------------------------------

TOO_LARGE = r'''
import json, logging, os, resource, sys
from chat.ask_codebase.tools.treescan import treescan
from chat.util import misc

root = sys.argv[1]
treescan(root, "hit")   # everything loaded and warmed up first
with open(os.path.join(root, "big.py"), "w") as f:
    f.truncate(1 << 30)   # a regular file: reading it takes the memory
with open("/proc/self/status") as f:
    used = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
limit = used + (256 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
warnings = []
handler = logging.Handler()
handler.emit = lambda r: warnings.append([r.levelname, r.name, r.getMessage()])
logging.getLogger().addHandler(handler)
records = treescan(root, "hit")
print(json.dumps({"files": sorted(r["file_path"] for r in records), "logs": warnings}))
'''


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads the process's size from /proc")
def test_file_too_large_for_memory_is_passed_over_with_a_warning(tmp_path):
    write_tree(tmp_path, {"a.py": "hit\n", "sub/c.py": "x = 1\nhit\n"})
    out = run_child(TOO_LARGE, tmp_path)
    assert out["files"] == ["a.py", "sub/c.py"]
    assert out["logs"] == [["WARNING", "chat.ask_codebase.tools.treescan",
                            "file too large to search in memory passed over: " + str(tmp_path / "big.py")]]


# ---------------------------------------------------------------------------
# Utility functions given other code
# ---------------------------------------------------------------------------

def _recording_source_test(path, only_code=False):
    _recorded.append(str(path))   # resolved in the utility module's globals
    return True


def _recording_hidden_test(path):
    _recorded.append(str(path))
    return True


@pytest.mark.parametrize("name,replacement,newly_found", [
    ("is_source_code", _recording_source_test, "notes.dat"),
    ("is_not_hidden", _recording_hidden_test, ".hidden.py"),
])
def test_utility_function_given_other_code_is_called(tmp_path, monkeypatch, name, replacement, newly_found):
    write_tree(tmp_path, {"a.py": "hit\n", "notes.dat": "hit\n", ".hidden.py": "hit\n"})
    monkeypatch.setattr(misc, "_recorded", [], raising=False)
    fn = getattr(misc, name)
    code = fn.__code__
    # named and placed as the original, so that only the code tells them apart
    fn.__code__ = replacement.__code__.replace(co_name=name, co_qualname=name, co_filename=misc.__file__)
    try:
        got = paths(treescan(str(tmp_path), "hit"))
        calls = sorted(misc._recorded)
        assert got == paths(pyref.treescan(str(tmp_path), "hit"))
    finally:
        fn.__code__ = code
    assert newly_found in got and "a.py" in got
    # hidden paths never reach the source-code test
    assert calls == sorted(["a.py", "notes.dat"] + [".hidden.py"] * (name == "is_not_hidden"))
