import json
import subprocess

import chat.evaluation.qa.inquirybank as inquirybank
import chat.evaluation.qa.util as util
from chat.evaluation.qa.inquirybank import InquiryBank


def test_bundled_test_set_loads_against_its_prepared_repository(tmp_path, monkeypatch):
    clones = tmp_path / "code_repo"
    monkeypatch.setattr(inquirybank, "REPO_CLONE_DIR", clones)
    assert util.prepare_bundled_repos() == [clones / "tinycalc"]
    repo = clones / "tinycalc"
    tracked = subprocess.run(["git", "ls-files"], cwd=repo, capture_output=True, text=True,
                             check=True).stdout.split()
    assert "tinycalc/lexer.py" in tracked and "README.md" in tracked

    infos = util.get_test_set_infos()
    assert "tinycalc_basics.json" in [i.filename for i in infos]
    test_set = InquiryBank.load_json(str(util.DATASET_DIR / "tinycalc_basics.json"))
    assert test_set.repo_dir == str(repo) and len(test_set.cases) >= 2
    # Made once; a later set-up leaves the working copy alone.
    (repo / "mine.txt").write_text("user data")
    assert util.prepare_bundled_repos() == []
    assert (repo / "mine.txt").read_text() == "user data"


def test_answer_cache_persists_and_survives_a_damaged_file(tmp_path, monkeypatch):
    path = tmp_path / "data" / "cli_cache.json"
    monkeypatch.setattr(util.cli_cache, "path", path)
    assert util.cli_cache.get_cache("k", ["d"]) == ["d"]
    util.cli_cache.set_cache("k", ["a", "b"])
    util.cli_cache.set_cache("other", None)
    assert json.loads(path.read_text()) == {"k": ["a", "b"], "other": None}
    assert util.cli_cache.get_cache("k", []) == ["a", "b"]
    path.write_text("{broken")
    assert util.cli_cache.get_cache("k", "default") == "default"
