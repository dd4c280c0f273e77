import json

import pytest

import chat.evaluation.qa.inquirybank as inquirybank
import chat.evaluation.qa.util as util
import chat.evaluation.qa.commands.evaluate as evaluate_cmd


@pytest.fixture
def data_area(tmp_path, monkeypatch):
    """Reports, answer cache, test sets and clones below tmp_path instead of the checkout."""
    root = tmp_path / "root"
    datasets = tmp_path / "datasets"
    datasets.mkdir()
    reports = root / "data" / "reports"
    monkeypatch.setattr(util, "REPORT_DIR", reports)
    monkeypatch.setattr(util, "DATASET_DIR", datasets)
    monkeypatch.setattr(util.cli_cache, "path", root / "data" / "cli_cache.json")
    monkeypatch.setattr(inquirybank, "REPO_CLONE_DIR", root / "data" / "code_repo")
    monkeypatch.setattr(evaluate_cmd, "REPORT_DIR", reports)
    monkeypatch.setattr(evaluate_cmd, "DATASET_DIR", datasets)
    monkeypatch.setattr(evaluate_cmd, "repo_root", root)

    class Area:
        pass

    area = Area()
    area.root, area.datasets, area.reports = root, datasets, reports

    def write_test_set(name="set.json", cases=None, **extra):
        cases = cases if cases is not None else [
            {"id": "c1", "question": "q1?", "reference_answer": "ref one"},
            {"id": "c2", "question": "q2?", "reference_answer": "ref two"},
        ]
        data = {"name": "tiny", "description": "two questions", "cases": cases, **extra}
        path = datasets / name
        path.write_text(json.dumps(data))
        return path

    area.write_test_set = write_test_set
    return area
