"""The code-search retriever over a real index: spans, hit counting, ranking, labels."""

import asyncio
import os

import pydantic
import pytest

from support.trees import write_tree
from chat.ask_codebase.indexing import lexiscope
from chat.ask_codebase.indexing.lexiscope import CodeIndex, LexiscopeRetriever
from langchain.schema import BaseRetriever, Document

KEYS = ["filepath", "reference", "name", "source", "url", "label"]


def func(name, extra=""):
    body = "".join(f"    v{k} = compute_{name}_{k}(v{k - 1} if {k} else 0)\n" for k in range(30))
    return f"def {name}():\n{extra}{body}    return v29\n\n\n"


def big_module(extras):
    """Nine functions, about four to a chunk, so f0, f5 and f8 fall in three chunks."""
    return "".join(func(f"f{i}", extras.get(i, "")) for i in range(9))


@pytest.fixture
def repo(tmp_path):
    return str(write_tree(tmp_path / "repo", {
        "z.py": big_module({0: "    foo_x = 0\n", 5: "    bar_y = 0\n", 8: "    foo_x = bar_y\n"}),
        "a.py": "bar_y = 1\n",
        "notes/readme.md": "Nothing to see.\n",
    }))


@pytest.fixture
def retriever(repo):
    return CodeIndex.from_repo(repo).as_retriever()


class SearchSpy:
    def __init__(self, index):
        self.search = index.search
        self.spans = []

    def __call__(self, span):
        self.spans.append(span)
        return self.search(span)


@pytest.mark.parametrize("query, spans", [
    ("no backquotes at all", []),
    ("an empty pair `` only", []),
    ("one ` unpaired", []),
    ("`foo_x`", ["foo_x"]),
    ("`a` then `b c` and `a`", ["a", "b c", "a"]),
    ("`` ``", [" "]),
    ("`x` and one ` left", ["x"]),
])
def test_spans_are_searched_in_order(retriever, query, spans):
    spy = SearchSpy(retriever.indexer)
    retriever.indexer.search = spy
    docs = retriever.get_relevant_documents(query)
    assert spy.spans == spans
    if not spans:
        assert docs == []


def test_ranking_by_hit_lines(retriever, repo):
    docs = retriever.get_relevant_documents("Where are `foo_x` and `bar_y` set?")
    texts = [d.page_content for d in docs]
    assert len(docs) == 4
    # one line hit by both spans counts twice and comes first
    assert "foo_x = bar_y" in texts[0]
    # equal counts: chunks of one file in file order, files in order of first hit
    assert "foo_x = 0" in texts[1] and "def f0" in texts[1]
    assert "bar_y = 0" in texts[2] and "def f5" in texts[2]
    assert texts[3] == "bar_y = 1"
    assert [d.metadata["filepath"] for d in docs] == ["z.py", "z.py", "z.py", "a.py"]


def test_metadata_and_label(repo):
    index = CodeIndex.from_repo(repo)
    for retriever, label in [(index.as_retriever(), "Code search"),
                             (index.as_retriever(label="Mine"), "Mine"),
                             (LexiscopeRetriever(indexer=index, label="Direct"), "Direct")]:
        (doc,) = retriever.get_relevant_documents("`bar_y = 1`")
        assert isinstance(doc, Document)
        assert list(doc.metadata) == KEYS
        assert doc.metadata == {"filepath": "a.py", "reference": os.path.join(repo, "a.py"),
                                "name": "a.py", "source": "a.py",
                                "url": os.path.join(repo, "a.py"), "label": label}


def test_no_hits_gives_empty_list(retriever):
    assert retriever.get_relevant_documents("`no_such_identifier_anywhere`") == []


@pytest.mark.parametrize("text", [
    "x = 1\ny = '\f'\nneedle = 2\n",          # form feed
    "x = 1\ny = '\v'\nneedle = 2\n",          # vertical tab
    "x = 1\ny = '\x1c\x1d\x1e'\nneedle = 2\n",  # file, group, record separators
    "x = 1\ny = '\x85'\nneedle = 2\n",        # next line
    "x = 1\ny = '\u2028\u2029'\nneedle = 2\n",  # line and paragraph separators
    "x = 1\r\ny = 2\r\nneedle = 2\r\n",       # line ends translated on reading
])
def test_lines_are_counted_like_the_searcher(tmp_path, text):
    root = write_tree(tmp_path / "r", {"m.py": text.encode()})
    retriever = CodeIndex.from_repo(str(root)).as_retriever()
    (doc,) = retriever.get_relevant_documents("`needle`")
    assert doc.page_content.endswith("needle = 2")


@pytest.mark.parametrize("text", [
    "    needle = 1\n",                 # the chunk lost the indentation: no whole line matches
    "    needle = 1\nsecond line\n",    # the matched block is line 2, the hit is line 1
])
def test_hits_outside_the_matched_block_do_not_count(tmp_path, text):
    root = write_tree(tmp_path / "r", {"notes.txt": text})
    retriever = CodeIndex.from_repo(str(root)).as_retriever()
    assert retriever.indexer.search("needle") == {"notes.txt": [1]}
    assert retriever.get_relevant_documents("`needle`") == []


def test_file_removed_after_indexing(retriever, repo):
    os.remove(os.path.join(repo, "a.py"))
    with pytest.raises(FileNotFoundError):
        retriever.get_relevant_documents("`bar_y`")


def test_asynchronous_retrieval_is_not_available(retriever):
    with pytest.raises(NotImplementedError) as info:
        retriever.aget_relevant_documents("`foo_x`")
    assert info.value.args == ()
    with pytest.raises(TypeError, match="query"):
        retriever.aget_relevant_documents(None)
    with pytest.raises(NotImplementedError):
        asyncio.run(retriever.ainvoke("`foo_x`"))


@pytest.mark.parametrize("query", [None, b"`foo_x`", ["`foo_x`"]])
def test_query_must_be_text(retriever, query):
    with pytest.raises(TypeError, match="query"):
        retriever.get_relevant_documents(query)


def test_invoke_gives_the_same_documents(retriever):
    query = "`foo_x` `bar_y`"
    assert retriever.invoke(query) == retriever.get_relevant_documents(query)


def test_as_retriever_arguments(repo):
    index = CodeIndex.from_repo(repo)
    retriever = index.as_retriever()
    assert isinstance(retriever, LexiscopeRetriever) and isinstance(retriever, BaseRetriever)
    assert retriever.indexer is index and retriever.label == "Code search"
    with pytest.raises(TypeError, match="indexer"):
        index.as_retriever(indexer=index)
    with pytest.raises(TypeError):
        index.as_retriever("label")
    with pytest.raises(pydantic.ValidationError):
        LexiscopeRetriever(indexer="not an index")
    with pytest.raises(pydantic.ValidationError):
        LexiscopeRetriever(label="no index")


def test_module_pattern():
    assert lexiscope.SRC_PATTERN.pattern == "`([^`]+)`"
    assert lexiscope.SRC_PATTERN.flags == lexiscope.re.compile("").flags
