import json
import locale
import ntpath
import os
import types
from pathlib import Path

import pydantic
import pytest

from chat.evaluation.qa import inquirybank
from chat.evaluation.qa.inquirybank import InquiryBank, QACase
from chat.util import misc
from support.trees import git

CASE = {"id": "c1", "question": "What does it do?", "reference_answer": "It works."}


@pytest.fixture
def clone_dir(tmp_path, monkeypatch):
    target = tmp_path / "clones"
    monkeypatch.setattr(inquirybank, "REPO_CLONE_DIR", target)
    return target


@pytest.fixture
def clones(monkeypatch):
    """Records clone requests instead of cloning."""
    calls = []
    monkeypatch.setattr(inquirybank, "clone_repo_if_not_exist", lambda *a, **kw: calls.append((a, kw)))
    return calls


def write_set(tmp_path, data, name="set.json"):
    path = tmp_path / name
    path.write_text(json.dumps(data) if not isinstance(data, str) else data)
    return str(path)


def test_clone_dir_lies_below_repo_root():
    assert inquirybank.REPO_CLONE_DIR == Path(misc.repo_root) / "data" / "code_repo"


def test_load_keeps_fields_and_unknown_keys(tmp_path, clones):
    case2 = dict(CASE, id="c2", answer_properties=["short", 3], notes={"k": [1]}, difficulty="hard")
    path = write_set(tmp_path, {"name": "S", "description": "D", "cases": [CASE, case2],
                                "owner": {"team": "x"}})
    test_set = InquiryBank.load_json(path)

    assert type(test_set) is InquiryBank
    assert (test_set.name, test_set.description, test_set.repo_url) == ("S", "D", "")
    assert test_set.owner == {"team": "x"}
    first, second = test_set.cases
    assert type(first) is QACase
    assert (first.id, first.question, first.reference_answer) == ("c1", "What does it do?", "It works.")
    assert first.answer_properties is None and first.notes is None
    assert second.answer_properties == ["short", 3]
    assert second.notes == {"k": [1]}
    assert second.difficulty == "hard"
    assert test_set.repo_dir is None
    assert clones == []


@pytest.mark.parametrize("extra", [{}, {"repo_url": ""}])
def test_no_repository_means_no_clone(tmp_path, clones, extra):
    path = write_set(tmp_path, {"name": "S", "description": "D", "cases": [], **extra})
    test_set = InquiryBank.load_json(path=path)
    assert test_set.cases == []
    assert test_set.repo_dir is None
    assert clones == []


def test_null_properties_and_notes_load_as_none(tmp_path, clones):
    path = write_set(tmp_path, {"name": "S", "description": "D",
                                "cases": [dict(CASE, answer_properties=None, notes=None)]})
    case = InquiryBank.load_json(path).cases[0]
    assert case.answer_properties is None and case.notes is None


@pytest.mark.parametrize(
    "data",
    [
        {"name": "S", "description": "D", "cases": [], "repo_url": None},
        {"name": "S", "description": "D", "cases": [CASE, {"id": "c2", "question": "q"}]},
        {"name": "S", "description": "D", "cases": [dict(CASE, question=None)]},
        {"name": "S", "cases": []},
        [{"name": "S", "description": "D", "cases": []}],
    ],
    ids=["null-repo-url", "case-without-reference", "null-question", "no-description", "top-level-list"],
)
def test_broken_sets_fail_validation(tmp_path, clones, data):
    with pytest.raises(pydantic.ValidationError):
        InquiryBank.load_json(write_set(tmp_path, data))
    assert clones == []


def test_invalid_json_and_missing_file(tmp_path):
    with pytest.raises(json.JSONDecodeError):
        InquiryBank.load_json(write_set(tmp_path, "{not json"))
    with pytest.raises(FileNotFoundError):
        InquiryBank.load_json(str(tmp_path / "missing.json"))


@pytest.mark.parametrize("bad", [None, Path("set.json"), b"set.json"])
def test_path_must_be_text(bad):
    with pytest.raises(TypeError, match='"path"'):
        InquiryBank.load_json(bad)


def test_load_builds_the_subclass_it_is_called_on(tmp_path, clones):
    class Custom(InquiryBank):
        pass

    path = write_set(tmp_path, {"name": "S", "description": "D", "cases": [CASE]})
    assert type(Custom.load_json(path)) is Custom


@pytest.mark.parametrize(
    "url, name",
    [
        ("https://example.com/org/project.git", "project"),
        ("https://example.com/org/project", "project"),
        ("https://example.com/org/pkg.tar.gz", "pkg"),
        ("git@example.com:org/tool.git", "tool"),
        ("project.git", "project"),
        ("https://example.com/org/a\\b.git", "a\\b"),
        ("/srv/git/mirror", "mirror"),
    ],
)
def test_repo_dir_is_named_after_last_url_piece(clone_dir, url, name):
    test_set = InquiryBank(name="S", description="D", cases=[], repo_url=url)
    assert test_set.repo_dir == os.path.join(str(clone_dir), name)
    assert isinstance(test_set.repo_dir, str)


@pytest.mark.parametrize(
    "url",
    ["https://example.com/org/", "https://example.com/org/.hidden", "https://example.com/org/..", "/"],
)
def test_url_without_directory_name_is_refused_before_cloning(tmp_path, clone_dir, clones, url):
    path = write_set(tmp_path, {"name": "S", "description": "D", "cases": [], "repo_url": url})
    with pytest.raises(ValueError, match="no usable repository directory name"):
        InquiryBank.load_json(path)
    assert clones == []
    assert not clone_dir.exists()


@pytest.mark.parametrize("url", ["https://example.com/org/\\evil.git", "https://example.com/C:evil.git",
                                 "https://example.com/org/sub\\..\\..\\x"])
def test_windows_paths_cannot_leave_the_clone_dir(tmp_path, clone_dir, clones, monkeypatch, url):
    monkeypatch.setattr(inquirybank, "os", types.SimpleNamespace(path=ntpath))
    test_set = InquiryBank(name="S", description="D", cases=[], repo_url=url)
    with pytest.raises(ValueError, match="no usable repository directory name"):
        test_set.repo_dir
    assert InquiryBank(name="S", description="D", cases=[],
                       repo_url="git@example.com:org/ok.git").repo_dir == ntpath.join(str(clone_dir), "ok")


def test_repository_is_cloned_once(tmp_path, clone_dir, make_git_repo):
    remote = make_git_repo({"README.md": "hello\n"}, name="upstream.git")
    path = write_set(tmp_path, {"name": "S", "description": "D", "cases": [CASE],
                                "repo_url": str(remote)})

    test_set = InquiryBank.load_json(path)
    clone = clone_dir / "upstream"
    assert test_set.repo_dir == str(clone)
    assert (clone / "README.md").read_text() == "hello\n"

    # A second load leaves the working copy as it is.
    (clone / "local.txt").write_text("kept")
    git(remote, "commit", "-q", "--allow-empty", "-m", "later")
    InquiryBank.load_json(path)
    assert (clone / "local.txt").read_text() == "kept"
    assert git(clone, "rev-list", "--count", "HEAD").strip() == "1"


def test_failed_clone_fails_the_load(tmp_path, clone_dir):
    path = write_set(tmp_path, {"name": "S", "description": "D", "cases": [],
                                "repo_url": "--upload-pack=touch pwned"})
    with pytest.raises(ValueError):
        InquiryBank.load_json(path)


def test_failing_truth_test_of_repo_url_reaches_the_caller():
    class NoTruth(str):
        def __bool__(self):
            raise LookupError("no truth value")

    test_set = InquiryBank.model_construct(name="S", description="D", cases=[], repo_url=NoTruth("x/y"))
    with pytest.raises(LookupError, match="no truth value"):
        test_set.repo_dir


@pytest.mark.parametrize("model", [QACase, InquiryBank])
def test_models_carry_their_config_class(model):
    assert model.Config.extra == "allow"  # the value of pydantic's deprecated Extra.allow
    assert model.model_config["extra"] == "allow"


def test_repo_dir_is_a_read_only_property_with_a_named_getter():
    import inspect
    from typing import Optional

    prop = InquiryBank.__dict__["repo_dir"]
    assert isinstance(prop, property) and prop.fset is None
    getter = prop.fget
    assert (getter.__name__, getter.__qualname__, getter.__module__) == (
        "repo_dir", "InquiryBank.repo_dir", "chat.evaluation.qa.inquirybank")
    assert str(inspect.signature(getter)) == str(inspect.signature(lambda self: None).replace(
        return_annotation=Optional[str]))
    with pytest.raises(AttributeError):
        InquiryBank(name="S", description="D", cases=[]).repo_dir = "/elsewhere"


@pytest.mark.parametrize(
    "model, fields",
    [
        (QACase, {"id": ..., "question": ..., "reference_answer": ..., "answer_properties": None, "notes": None}),
        (InquiryBank, {"name": ..., "description": ..., "cases": ..., "repo_url": ""}),
    ],
)
def test_fields_in_order_with_their_defaults(model, fields):
    declared = model.model_fields
    assert list(declared) == list(fields)
    assert {name: ... if info.is_required() else info.default for name, info in declared.items()} == fields


def test_refusal_does_not_repeat_credentials_of_the_url(clone_dir):
    # The run writes error texts into its reports.
    test_set = InquiryBank(name="S", description="D", cases=[], repo_url="https://bot:s3cret@example.com/org/")
    with pytest.raises(ValueError, match="no usable repository directory name") as info:
        test_set.repo_dir
    assert "s3cret" not in str(info.value)


@pytest.mark.parametrize("content, error", [("{not json", json.JSONDecodeError),
                                            (json.dumps({"name": "S", "description": "D", "cases": []}), None)])
def test_file_is_closed_whether_or_not_it_parses(tmp_path, monkeypatch, content, error):
    opened = []

    def recording_open(*args, **kwargs):
        opened.append(open(*args, **kwargs))
        return opened[-1]

    monkeypatch.setattr(inquirybank, "open", recording_open, raising=False)
    path = write_set(tmp_path, content)
    if error:
        with pytest.raises(error):
            InquiryBank.load_json(path)
    else:
        InquiryBank.load_json(path)
    assert len(opened) == 1 and opened[0].closed
    assert opened[0].encoding == locale.getpreferredencoding(False)  # the platform's default
