"""Indexing and retrieval over a large generated repository, the file loader
against a plain interpreter loader on the same files, and the block matcher
against difflib on the same file and chunks.

    .venv/bin/python bench/retrieval/run.py [--files 4000] [--keep DIR]
"""

import argparse
import logging
import os
import random
import shutil
import statistics
import sys
import tempfile
import time
from fnmatch import fnmatch
from pathlib import Path

from loguru import logger

from chat.ask_codebase.indexing.lexiscope import CodeIndex, _match_chunks
from chat.ask_codebase.indexing.loader.file import (
    FileLoader, FileSource, gen_local_reference_maker, simple_file_filter,
)
from chat.util.misc import is_source_code

# The plain loader and the difflib matcher are the test suite's yardsticks.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests"))
from support.blockmatch_ref import reference_match_chunks  # noqa: E402
from support.plain_loader import reference_iter_files, reference_load  # noqa: E402

WORDS = ("alpha beta gamma delta epsilon zeta theta kappa lambda sigma omega "
         "parse render fetch store index merge split load dump check").split()


def make_function(rng, name, calls):
    lines = [f"def {name}(value, options=None):", f'    """{rng.choice(WORDS)} the {rng.choice(WORDS)}."""']
    for k in range(rng.randrange(4, 18)):
        callee = rng.choice(calls)
        lines.append(f"    step_{k} = {callee}(value, {k})")
        if rng.random() < 0.3:
            lines += ["    if options:", "        return None"]
    lines += ["    return value", "", ""]
    return lines


def make_repo(root, n_files, rng):
    names = [f"{a}_{b}" for a in WORDS for b in WORDS]
    for i in range(n_files):
        d = os.path.join(root, f"pkg{i % 60:02d}", f"sub{i % 7}")
        os.makedirs(d, exist_ok=True)
        lines = ["import os", "", ""]
        for _ in range(rng.randrange(3, 12)):
            lines += make_function(rng, f"{rng.choice(names)}_{i}_{rng.randrange(1000)}", names)
        with open(os.path.join(d, f"mod{i}.py"), "w") as f:
            f.write("\n".join(lines))
    # one large file, the kind whose many chunks make the matcher's work count
    lines = ["import os", "", ""]
    for k in range(900):
        lines += make_function(rng, f"big_{k}", names)
    with open(os.path.join(root, "big_module.py"), "w") as f:
        f.write("\n".join(lines))
    for junk in ("node_modules/lib", ".git/objects", "build/out"):
        os.makedirs(os.path.join(root, junk), exist_ok=True)
        with open(os.path.join(root, junk, "skip.py"), "w") as f:
            f.write("parse_load = 1\n")


def timed(fn, repeat):
    times = []
    result = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), result


def matcher_ratio(path, repeat):
    with open(path) as f:
        file_lines = f.read().split("\n")
    if file_lines and file_lines[-1] == "":
        file_lines.pop()
    loader = FileLoader([FileSource(path, rel_root=os.path.dirname(path))])
    chunks = [d.page_content.split("\n") for d in loader.load()]

    t_py, ref = timed(lambda: reference_match_chunks(file_lines, chunks), repeat)
    t_cpp, got = timed(lambda: _match_chunks(file_lines, chunks), repeat)
    assert got == ref, "matcher disagrees with difflib"
    return len(file_lines), len(chunks), t_py, t_cpp


# The loader as one would write it in plain Python, filter included.
def plain_filter(path):
    if os.path.isdir(path):
        base = os.path.basename(path.rstrip("/"))
        return not (fnmatch(base, ".*_cache") or base in (".git", "node_modules", "__pycache__", "build", "dist"))
    if os.path.isfile(path):
        return is_source_code(path)
    return False


def loader_ratios(root, repeat):
    """(what, count, plain seconds, loader seconds) for the enumeration and the
    whole load, medians of alternated runs, results checked equal."""
    maker = gen_local_reference_maker(root)
    ours = [FileSource(root, root, maker, simple_file_filter)]
    plain = [FileSource(root, root, maker, plain_filter)]
    logger.remove()  # the skip logs would time the terminal
    try:
        out = []
        for what, run_ours, run_plain, key in [
            ("enumeration", lambda: list(ours[0].iter_files()), lambda: list(reference_iter_files(plain[0])),
             lambda got: got),
            ("load", lambda: list(FileLoader(ours).load()), lambda: list(reference_load(plain)),
             lambda got: [(d.page_content, d.metadata) for d in got]),
        ]:
            run_ours(), run_plain()  # warm: the token encoding loads once
            t_ours, t_plain = [], []
            for _ in range(repeat):
                t, got_ours = timed(run_ours, 1)
                t_ours.append(t)
                t, got_plain = timed(run_plain, 1)
                t_plain.append(t)
            assert key(got_ours) == key(got_plain), f"{what}: loader and plain loader disagree"
            out.append((what, len(got_ours), statistics.median(t_plain), statistics.median(t_ours)))
        return out
    finally:
        logger.add(sys.stderr)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=4000)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--keep", help="build the repository here and keep it")
    args = ap.parse_args()

    # a span that finds nothing makes the searcher exit 1, which is logged
    logging.getLogger("chat.util.procrunner").setLevel(logging.CRITICAL)
    rng = random.Random(args.seed)
    root = args.keep or tempfile.mkdtemp(prefix="retrieval-bench-")
    try:
        os.makedirs(root, exist_ok=True)
        t0 = time.perf_counter()
        make_repo(root, args.files, rng)
        print(f"repository: {args.files + 1} source files, generated in {time.perf_counter() - t0:.2f} s")

        for what, count, t_plain, t_ours in loader_ratios(root, args.repeat):
            print(f"file loader {what} ({count} {'files' if what == 'enumeration' else 'documents'}): "
                  f"plain Python {t_plain:.3f} s, loader {t_ours:.3f} s, "
                  f"ratio loader/plain {t_ours / t_plain:.2f} (median of {args.repeat})")

        t0 = time.perf_counter()
        index = CodeIndex.from_repo(root)
        print(f"first indexing (copy + indexer, at construction): {time.perf_counter() - t0:.2f} s")
        t_index, ok = timed(index.index, 3)
        print(f"re-indexing: {t_index:.2f} s (median of 3), ok={ok}")

        retriever = index.as_retriever()
        queries = [
            "Which functions does `_17_[0-9]+\\(value` define?",
            "How do `fetch_store` and `merge_split` relate?",
            "What does `big_4[0-9]\\(` do?",
            "Who calls `check_dump`?",
        ]
        for q in queries:
            t_q, docs = timed(lambda: retriever.get_relevant_documents(q), args.repeat)
            files = len({d.metadata["filepath"] for d in docs})
            print(f"retrieval {q!r}: {t_q * 1000:.1f} ms (median of {args.repeat}), "
                  f"{len(docs)} chunks from {files} files")

        for name in ("big_module.py", os.path.join("pkg00", "sub0", "mod0.py")):
            n_lines, n_chunks, t_py, t_cpp = matcher_ratio(os.path.join(root, name), args.repeat)
            print(f"matcher on {name} ({n_lines} lines, {n_chunks} chunks): "
                  f"difflib {t_py * 1000:.2f} ms, C++ {t_cpp * 1000:.2f} ms, "
                  f"ratio difflib/C++ {t_py / t_cpp:.1f}x")
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
