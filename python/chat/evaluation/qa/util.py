"""Registries, test sets, report directory and answer cache of the QA evaluation (host-side layer)."""

import importlib
import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path
from typing import Any, List, NamedTuple

from chat.util.misc import repo_root, write_text_atomic

# Test sets shipped with the package; every *.json file here is offered.
DATASET_DIR = Path(__file__).resolve().parent / "datasets"
# Plain-file copies of the repositories the shipped test sets are about.
BUNDLED_REPO_DIR = DATASET_DIR / "repos"
REPORT_DIR = repo_root / "data" / "reports"
CLI_CACHE_PATH = repo_root / "data" / "cli_cache.json"

_EVALUATORS = {
    "Correctness": "chat.evaluation.qa.evaluator.correctness",
    "Rating": "chat.evaluation.qa.evaluator.rating",
}

_EVALUABLES = {
    "EvaluableBrightReply": "chat.evaluation.qa.evaluable.brightreply",
    "BrightReplyFileModeLimitedResource": "chat.evaluation.qa.evaluable.brightreply",
    "BrightReplyTokenModeLimitedResource": "chat.evaluation.qa.evaluable.brightreply",
    "BrightReplyMixedModeLimitedResource": "chat.evaluation.qa.evaluable.brightreply",
    "YesWoman": "chat.evaluation.qa.evaluable.affirmdeny",
    "NoWoman": "chat.evaluation.qa.evaluable.affirmdeny",
}


def get_evaluators() -> List[str]:
    return list(_EVALUATORS)


def get_evaluables() -> List[str]:
    return list(_EVALUABLES)


def _lookup(registry, kind, name):
    if name not in registry:
        raise ValueError(f"Unknown {kind}: {name!r}")
    target = registry[name]
    if not isinstance(target, str):
        return target
    return getattr(importlib.import_module(target), name)


def get_evaluator_from_name(name: str):
    return _lookup(_EVALUATORS, "evaluator", name)


def get_evaluable_from_name(name: str):
    return _lookup(_EVALUABLES, "evaluable", name)


class TestSetInfo(NamedTuple):
    filename: str
    desciption: str


def get_test_set_infos() -> List[TestSetInfo]:
    infos = []
    if not DATASET_DIR.is_dir():
        return infos
    for path in sorted(DATASET_DIR.glob("*.json")):
        try:
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
            description = data.get("description", "") if isinstance(data, dict) else ""
        except (OSError, ValueError):
            description = "(unreadable test set)"
        infos.append(TestSetInfo(filename=path.name, desciption=str(description)))
    return infos


class _CliCache:
    """Answers of the commands, remembered for the next time in one JSON file."""

    def __init__(self, path):
        self.path = Path(path)

    def _load(self):
        try:
            with open(self.path, encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError):
            return {}
        return data if isinstance(data, dict) else {}

    def get_cache(self, key: str, default: Any = None) -> Any:
        return self._load().get(key, default)

    def set_cache(self, key: str, value: Any) -> None:
        data = self._load()
        data[key] = value
        write_text_atomic(self.path, json.dumps(data, indent=2, ensure_ascii=False))


cli_cache = _CliCache(CLI_CACHE_PATH)


def prepare_bundled_repos(clone_dir=None) -> List[Path]:
    """Turn every bundled repository into a git working copy below the clone
    directory, where loading a test set looks for it; existing ones are kept."""
    if clone_dir is None:
        from chat.evaluation.qa.inquirybank import REPO_CLONE_DIR as clone_dir
    clone_dir = Path(clone_dir)
    made = []
    if not BUNDLED_REPO_DIR.is_dir():
        return made
    env = dict(os.environ, GIT_AUTHOR_NAME="chat", GIT_AUTHOR_EMAIL="chat@localhost",
               GIT_COMMITTER_NAME="chat", GIT_COMMITTER_EMAIL="chat@localhost")
    for src in sorted(p for p in BUNDLED_REPO_DIR.iterdir() if p.is_dir()):
        dest = clone_dir / src.name
        # Anything already there is the user's: never replaced.
        if dest.exists() and any(dest.iterdir()):
            continue
        tmp = Path(tempfile.mkdtemp(dir=_ensure_dir(clone_dir), prefix="." + src.name + "."))
        try:
            work = tmp / src.name
            shutil.copytree(src, work, ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))
            for args in (["init", "-q", "-b", "main"], ["add", "-A"],
                         ["commit", "-q", "-m", "Bundled copy"]):
                subprocess.run(["git", *args], cwd=work, env=env, check=True,
                               stdin=subprocess.DEVNULL, capture_output=True)
            if dest.exists():
                dest.rmdir()
            os.replace(work, dest)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        made.append(dest)
    return made


def _ensure_dir(path: Path) -> Path:
    path.mkdir(parents=True, exist_ok=True)
    return path
