"""Functions and methods of the indexing modules read like the interpreter's own."""
import inspect

import pytest

from chat.ask_codebase.indexing import fanoutfetch, lexiscope
from chat.ask_codebase.indexing.loader import file as loader_file

LOADER = "chat.ask_codebase.indexing.loader.file"
LEXISCOPE = "chat.ask_codebase.indexing.lexiscope"

CASES = [
    (loader_file.simple_file_filter, LOADER, "simple_file_filter", ["path"]),
    (loader_file.get_file_splitter, LOADER, "get_file_splitter", ["filepath", "chunk_size", "chunk_overlap"]),
    (loader_file._github_url_maker, LOADER, "_github_url_maker", ["relpath", "repo_url", "hexsha"]),
    (loader_file._local_file_maker, LOADER, "_local_file_maker", ["relpath", "repo_dir"]),
    (loader_file.gen_github_reference_maker, LOADER, "gen_github_reference_maker", ["repo_url", "hexsha"]),
    (loader_file.gen_local_reference_maker, LOADER, "gen_local_reference_maker", ["repo_dir"]),
    (loader_file.FileSource.file_filtered, LOADER, "FileSource.file_filtered", ["self", "file_path"]),
    (loader_file.FileSource.iter_files, LOADER, "FileSource.iter_files", ["self"]),
    (loader_file.FileLoader.load, LOADER, "FileLoader.load", ["self"]),
    (lexiscope.copy_source, LEXISCOPE, "copy_source", ["from_dir", "to_dir", "filter_func"]),
    (lexiscope.CodeIndex.__init__, LEXISCOPE, "CodeIndex.__init__", ["self", "source"]),
    (lexiscope.CodeIndex.index, LEXISCOPE, "CodeIndex.index", ["self", "timeout"]),
    (lexiscope.CodeIndex.search, LEXISCOPE, "CodeIndex.search",
     ["self", "regex", "fileregex", "ignore_case", "timeout"]),
    (lexiscope.CodeIndex.as_retriever, LEXISCOPE, "CodeIndex.as_retriever", ["self", "kwargs"]),
    (lexiscope.CodeIndex.from_repo, LEXISCOPE, "CodeIndex.from_repo", ["repo_path", "ref_maker", "file_filter"]),
    (fanoutfetch.doc_hash, "chat.ask_codebase.indexing.fanoutfetch", "doc_hash", ["doc"]),
]


@pytest.mark.parametrize("fn, module, qualname, params", CASES, ids=[c[2] for c in CASES])
def test_names_and_signatures(fn, module, qualname, params):
    assert fn.__module__ == module
    assert fn.__qualname__ == qualname
    assert fn.__name__ == qualname.rsplit(".", 1)[-1]
    assert list(inspect.signature(fn).parameters) == params


@pytest.mark.parametrize("fn, defaults", [
    (loader_file.get_file_splitter, {"chunk_size": 5000, "chunk_overlap": 50}),
    (loader_file._github_url_maker, {"hexsha": "main"}),
    (loader_file.gen_github_reference_maker, {"hexsha": "main"}),
    (lexiscope.copy_source, {"filter_func": None}),
    (lexiscope.CodeIndex.search, {"fileregex": None, "ignore_case": False, "timeout": None}),
    (lexiscope.CodeIndex.from_repo, {"ref_maker": None, "file_filter": None}),
])
def test_defaults(fn, defaults):
    got = {name: p.default for name, p in inspect.signature(fn).parameters.items()
           if p.default is not inspect.Parameter.empty}
    assert got == defaults


def test_bound_calls_and_wrong_calls(tmp_path):
    (tmp_path / "a.py").write_text("x = 1\n")
    source = loader_file.FileSource(str(tmp_path / "a.py"))
    assert source.file_filtered(file_path="x") is False
    assert list(source.iter_files()) == [str(tmp_path / "a.py")]
    assert loader_file.gen_github_reference_maker("u", hexsha="v")("a") == "u/blob/v/a"
    with pytest.raises(TypeError):
        source.file_filtered()
    with pytest.raises(TypeError):
        loader_file.simple_file_filter("a", "b")
    with pytest.raises(TypeError):
        loader_file.simple_file_filter(paths="a")
    with pytest.raises(TypeError, match="multiple values"):
        loader_file.simple_file_filter("a", path="b")
    with pytest.raises(TypeError, match="missing"):
        loader_file._local_file_maker(repo_dir="r")


def test_record_field_annotations():
    from typing import Callable, Optional, get_type_hints

    assert get_type_hints(loader_file.FileSource) == {
        "path": str, "rel_root": Optional[str], "ref_maker": Optional[Callable[[str], str]],
        "file_filter": Optional[Callable[[str], bool]]}
    assert get_type_hints(loader_file.FileMetadata) == {
        "filepath": str, "reference": Optional[str], "name": str, "source": str, "url": Optional[str],
        "label": Optional[str]}
    assert list(get_type_hints(loader_file.FileMetadata)) == list(loader_file.FileMetadata._fields)
