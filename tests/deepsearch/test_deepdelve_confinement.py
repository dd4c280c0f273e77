"""Nothing outside the repository root is ever read by the walk or sent to
the model, whichever way a path outside it is offered."""

import json
import os

import pytest

from chat.ask_codebase.tools import deepdelve as dd
from chat.ask_codebase.tools.deepdelve import DFSMode, deepdelve
from support.trees import git
from support.walkscript import verdict

MARKER = "TOP_SECRET_MARKER"
QUESTION = "Where is load_config defined?"


@pytest.fixture
def layout(tmp_path):
    """A repository with a link to a file beside it, outside the root."""
    secret = tmp_path / "secret.py"
    secret.write_text(f"{MARKER} = 1\n\ndef load_config():\n    return {MARKER}\n")
    root = tmp_path / "repo"
    (root / "app").mkdir(parents=True)
    (root / "app/main.py").write_text("from app.config import load_config\nload_config()\n")
    (root / "app/config.py").write_text("def load_config():\n    return {}\n")
    (root / "lib").mkdir()
    (root / "lib/x.py").write_text("X = 1\n")
    os.symlink(secret, root / "app/leak.py")
    git(root, "init", "-q", "-b", "main")
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "initial")
    return root, secret


@pytest.fixture
def judged(monkeypatch):
    """Every path handed to the file inspection, before it reads anything."""
    seen = []
    inspect = dd.docinspect

    def spy(**kw):
        seen.append(kw["file_path"])
        return inspect(**kw)

    monkeypatch.setattr(dd, "docinspect", spy)
    return seen


def outside_offers(root, secret):
    return [str(secret), "../secret.py", "app/leak.py", os.path.relpath(secret, root / "app")]


def assert_confined(root, fake_llm, judged):
    real_root = os.path.realpath(root)
    for path in judged:
        real = os.path.realpath(os.path.join(root, path))
        assert os.path.commonpath([real_root, real]) == real_root, path
    assert MARKER not in json.dumps(fake_llm.requests)


@pytest.mark.parametrize("mode", list(DFSMode))
def test_recommended_and_ranked_paths_outside_stay_unread(layout, model, printed, fake_llm,
                                                          judged, mode):
    root, secret = layout
    model.pattern = "load_config"
    offers = outside_offers(root, secret)
    model.verdicts["app/main.py"] = verdict(
        "K", files=offers + ["./config.py"], tokens=["load_config"])
    # the ranking answers with paths and names it was never shown, too
    model.rank = lambda kind, c: offers + ["app/ghost.py", "lib/x.py", "X"] + list(c)

    files, _ = deepdelve(QUESTION, str(root), mode)

    assert_confined(root, fake_llm, judged)
    assert set(judged) <= {"app/main.py", "app/config.py"}
    assert "app/config.py" in judged
    assert "app/leak.py" not in files
    ranked = [c for kind, c in model.log if kind == "rank-file"]
    assert all(c == ["app/config.py"] for c in ranked)


def test_seeds_outside_the_root_are_dropped(layout, model, printed, fake_llm, judged):
    root, secret = layout
    model.pattern = ""
    model.finder_files = outside_offers(root, secret) + ["lib/x.py"]

    deepdelve(QUESTION, str(root))

    assert judged == ["lib/x.py"]
    assert_confined(root, fake_llm, judged)


def test_search_hit_through_a_link_is_no_seed(layout, model, printed, fake_llm, judged):
    root, _ = layout
    model.pattern = MARKER + "|load_config"
    deepdelve(QUESTION, str(root))
    assert "app/leak.py" not in judged
    assert_confined(root, fake_llm, judged)
