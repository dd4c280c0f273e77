"""Tree search benchmark: the native treescan against a plain interpreter
version of the same behaviour, on a generated repository.

    .venv/bin/python bench/treescan/run.py [--files 20000] [--lines 1000000] [--repeat 2]
                                           [--keep DIR] [--few-ignores] [--tree DIR]

The generated tree has nested .gitignore files, a submodule and a large-file
rule, hidden files, files that are not source code and ignored directories.
Both implementations must give identical records; the ratios of their times
are printed for a selective pattern, one that matches many lines and one
without a required literal, and for alternations with and without "(?i)"
(each ignore-case form also as a ratio to its case-sensitive one). --tree
searches an existing directory instead (a real repository, or any large tree
of sources); nothing is written there. When ripgrep is installed (`rg`, not
part of the project set-up), `rg -j1` is timed over exactly the files that
treescan searches, given to it by name. The rule predicate is timed against
the same predicate in plain Python.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from chat.ask_codebase.tools.ignorerules import _is_path_of_interest, git_file_of_interest_filter
from chat.ask_codebase.tools.treescan import process_treescan_output, treescan
from chat.util.misc import is_not_hidden, is_source_code

# The plain version is the test suite's yardstick.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests"))
from support import reposearch_ref as plain  # noqa: E402

# ---------------------------------------------------------------------------
# The plain interpreter version
# ---------------------------------------------------------------------------


def py_rank(output, max_files=10):
    stats = {}
    for r in output:
        p, n = r["file_path"], len(r["match"])
        s = stats.get(p)
        if s is None:
            stats[p] = {"longest_match_length": n, "occurrences": 1}
        elif n > s["longest_match_length"]:
            s["longest_match_length"], s["occurrences"] = n, 1
        elif n == s["longest_match_length"]:
            s["occurrences"] += 1

    def sort_function(p):
        return stats[p]["longest_match_length"], stats[p]["occurrences"]
    return sorted(stats, key=sort_function, reverse=True)[:max_files]


# ---------------------------------------------------------------------------
# The generated repository
# ---------------------------------------------------------------------------

WORDS = ("request response handler cache parser token value index buffer stream "
         "config session client server result error status record table query").split()


def _source_lines(rng, count, kind):
    out = []
    indent = ""
    for i in range(count):
        r = rng.random()
        a, b, c = rng.choice(WORDS), rng.choice(WORDS), rng.choice(WORDS)
        if kind == "py":
            if r < 0.06:
                out.append(f"def {a}_{b}_{rng.randrange(1000)}(self, {c}):")
                indent = "    "
            elif r < 0.08:
                out.append(f"class {a.title()}{b.title()}({c.title()}Base):")
                indent = "    "
            elif r < 0.35:
                out.append(f"{indent}self.{a}_{b} = {c}.get('{a}', {rng.randrange(100)})")
            elif r < 0.45:
                out.append(f"{indent}return {a}({b}, {c})")
            elif r < 0.55:
                out.append(f"{indent}# {a} {b} {c} for the {rng.choice(WORDS)}")
            elif r < 0.60:
                out.append("")
            elif r < 0.6005:
                out.append(f"{indent}raise LookupError('missing {a}')  # FIXME({b}): {c}")
            else:
                out.append(f"{indent}{a} = {b}.{c}({rng.randrange(50)}, key=\"{a}\")")
        else:
            if r < 0.05:
                out.append(f"static int {a}_{b}(struct {c} *ctx) {{")
            elif r < 0.30:
                out.append(f"    ctx->{a}_{b} = {c}_get(ctx, {rng.randrange(100)});")
            elif r < 0.40:
                out.append(f"    return {a}_{b}(ctx);")
            elif r < 0.48:
                out.append(f"    /* {a} {b} {c} */")
            elif r < 0.5005 and r >= 0.5:
                out.append(f"    abort(); /* FIXME({b}): {c} */")
            elif r < 0.55:
                out.append("}")
            else:
                out.append(f"    {a}_t {b} = {c}_{a}(ctx->{b}, {rng.randrange(50)});")
    return out


def generate(root, n_files, n_lines, seed=7, nested=True):
    rng = random.Random(seed)
    root = Path(root)
    root.mkdir(parents=True, exist_ok=True)
    (root / ".gitignore").write_text("# generated\n*.log\nbuild/\n__pycache__/\n!keep.log\n/tmp\n")
    (root / ".gitmodules").write_text('[submodule "third_party/dep"]\n\tpath = third_party/dep\n\turl = x\n')
    (root / ".gitattributes").write_text("*.bin filter=lfs diff=lfs merge=lfs -text\n*.png binary\n")
    per_file = max(1, n_lines // n_files)
    n_pkgs = 40
    files_written = lines_written = ignores = 0
    for i in range(n_files):
        pkg = f"pkg{i % n_pkgs:02d}"
        sub = f"mod{(i // n_pkgs) % 25:02d}"
        deep = f"part{(i // (n_pkgs * 25)) % 20:02d}"
        d = root / pkg / sub / deep
        if not d.exists():
            d.mkdir(parents=True)
            if nested and not (root / pkg / ".gitignore").exists():
                (root / pkg / ".gitignore").write_text(f"generated_{pkg}.py\n*.tmp\nscratch/\n")
                ignores += 1
            if (nested or pkg in ("pkg00", "pkg01")) and sub in ("mod00", "mod05") and not (root / pkg / sub / ".gitignore").exists():
                (root / pkg / sub / ".gitignore").write_text("!important.tmp\nlocal_*.py\n")
                ignores += 1
        r = rng.random()
        if r < 0.55:
            name, kind = f"{rng.choice(WORDS)}_{i}.py", "py"
        elif r < 0.85:
            name, kind = f"{rng.choice(WORDS)}_{i}.c", "c"
        elif r < 0.88:
            name, kind = f"notes_{i}.log", "c"           # ignored by the root rules
        elif r < 0.90:
            name, kind = f"local_{i}.py", "py"           # ignored by nested rules
        elif r < 0.92:
            name, kind = f".hidden_{i}.py", "py"         # hidden
        elif r < 0.94:
            name, kind = f"data_{i}.bin", "c"            # large-file rule
        elif r < 0.96:
            name, kind = f"blob_{i}.dat", "c"            # not source code
        else:
            name, kind = f"readme_{i}.md", "py"
        count = max(1, int(per_file * (0.5 + rng.random())))
        text = "\n".join(_source_lines(rng, count, kind)) + "\n"
        if i % 97 == 0:
            text = text.replace("\n", "\r\n")
        (d / name).write_text(text)
        files_written += 1
        lines_written += count
    # ignored and hidden directories that the walk still lists
    for extra in ("build/out", "third_party/dep/src", ".cache/x", "pkg00/scratch"):
        ed = root / extra
        ed.mkdir(parents=True, exist_ok=True)
        for k in range(50):
            (ed / f"gen_{k}.py").write_text("\n".join(_source_lines(rng, per_file, "py")) + "\n")
            files_written += 1
            lines_written += per_file
    # top up to the line budget
    k = 0
    while lines_written < n_lines:
        d = root / f"pkg{k % n_pkgs:02d}" / "extra"
        d.mkdir(parents=True, exist_ok=True)
        (d / f"more_{k}.py").write_text("\n".join(_source_lines(rng, 200, "py")) + "\n")
        files_written += 1
        lines_written += 200
        k += 1
    return files_written, lines_written, ignores + 1


# ---------------------------------------------------------------------------


def best_time(fn, repeat):
    best, result = None, None
    for _ in range(repeat):
        result = None  # the previous run's records are freed outside the timing
        t0 = time.perf_counter()
        result = fn()
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return best, result


def searched_files(root):
    """The files that treescan searches with the default filter, in its order."""
    of_interest = git_file_of_interest_filter(str(root))
    offered = []
    treescan(str(root), "x", lambda p: offered.append(p) or False)
    return [str(p) for p in offered
            if of_interest(p) and is_not_hidden(p) and is_source_code(str(p))]


def rg_lines(rg, root, files, pattern):
    """rg -j1 over exactly `files`, named on its command line in batches; the
    count of matching lines it printed."""
    count = 0
    for i in range(0, len(files), 4000):
        out = subprocess.run([rg, "-j1", "--no-ignore", "--hidden", "--no-config", "-n", "--no-heading",
                              "-e", pattern, "--", *files[i:i + 4000]],
                             cwd=root, stdout=subprocess.PIPE, check=False).stdout
        count += out.count(b"\n")
    return count


def bench_predicate(root, repeat):
    """The rule predicate on every walked path, against the same predicate in
    plain Python over the same rule sets."""
    native = git_file_of_interest_filter(str(root))
    specs = native.keywords["skip_specs"]
    paths = [p.relative_to(root) for p in root.rglob("*") if p.is_file()]
    t_native, a = best_time(lambda: [_is_path_of_interest(p, specs) for p in paths], repeat)
    t_python, b = best_time(lambda: [plain.is_path_of_interest(p, specs) for p in paths], repeat)
    print(f" predicate: {len(paths)} paths, {sum(len(m) for m in specs)} rule sets; "
          f"native {t_native:.3f}s, python {t_python:.3f}s, ratio {t_python / t_native:.1f}x; "
          f"identical: {a == b}")


def main():
    plain.BACKEND = None  # timed with pathspec's own choice of rule backend, as the native side is
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--lines", type=int, default=1000000)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--keep", help="generate into (or reuse) this directory")
    ap.add_argument("--few-ignores", action="store_true",
                    help="only a handful of nested .gitignore files instead of one per package")
    ap.add_argument("--tree", help="search this existing directory; nothing is generated")
    args = ap.parse_args()

    tmp = None
    if args.tree:
        root = Path(args.tree)
    elif args.keep:
        root = Path(args.keep)
    else:
        tmp = tempfile.mkdtemp(prefix="treescan-bench-")
        root = Path(tmp) / "repo"
    try:
        if not args.tree and not (root / ".gitignore").exists():
            t0 = time.perf_counter()
            files, lines, ignores = generate(root, args.files, args.lines, nested=not args.few_ignores)
            print(f"generated {files} files, {lines} lines, {ignores} .gitignore files "
                  f"in {time.perf_counter() - t0:.1f}s at {root}")
        patterns = [
            ("selective", r"FIXME\((\w+)\)"),
            ("many lines", r"self\.\w+|return\s+\w+|ctx->\w+"),
            # no literal that every match must hold: each line goes to the engine
            ("no literal", r"\b\d{2}\b"),
            # alternations as models write them, with and without "(?i)"
            ("sel alt", r"FIXME|LookupError"),
            ("(?i)sel alt", r"(?i)FIXME|LookupError"),
            ("err alt", r"error|exception"),
            ("(?i)err alt", r"(?i)error|exception"),
        ]
        rg = shutil.which("rg")
        searched = searched_files(root) if rg else None
        if not rg:
            print("rg not installed: no ripgrep column (apt-get install ripgrep)")
        ok = True
        times = {}
        for label, pattern in patterns:
            t_native, native = best_time(lambda: treescan(str(root), pattern), args.repeat)
            t_python, python = best_time(lambda: plain.treescan(str(root), pattern), args.repeat)
            same = native == python and process_treescan_output(native) == py_rank(python)
            ok &= same
            line = (f"{label:>12}: pattern {pattern!r}: {len(native)} records; "
                    f"native {t_native:.3f}s, python {t_python:.3f}s, "
                    f"ratio {t_python / t_native:.1f}x; identical: {same}")
            times[pattern] = t_native
            if pattern.startswith("(?i)") and pattern[4:] in times:
                line += f"; vs case-sensitive {t_native / times[pattern[4:]]:.2f}x"
            if rg:
                t_rg, hits = best_time(lambda: rg_lines(rg, root, searched, pattern), args.repeat)
                line += f"; rg -j1 {t_rg:.3f}s ({hits} lines), native/rg {t_native / t_rg:.2f}x"
            print(line)
        bench_predicate(root, args.repeat)
        if not ok:
            print("records differ")
            return 1
        return 0
    finally:
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
