"""Merging the documents of several retrievers."""
import asyncio
import inspect
import warnings

import pytest
from langchain.schema import BaseRetriever, Document
from pydantic import ValidationError

from chat.ask_codebase.indexing.fanoutfetch import FanoutFetch, doc_hash


class Fixed(BaseRetriever):
    """A member that answers every query with the same documents."""
    docs: list
    queries: list = []

    def _get_relevant_documents(self, query, *, run_manager):
        self.queries.append(query)
        return list(self.docs)


class Broken(BaseRetriever):
    def _get_relevant_documents(self, query, *, run_manager):
        raise RuntimeError("member failed")


@pytest.fixture(autouse=True)
def _quiet_member_calls():
    # Members are asked through get_relevant_documents, which langchain marks
    # as deprecated for its own retrievers.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        yield


def doc(text, **metadata):
    return Document(page_content=text, metadata=metadata)


class TestDocHash:
    @pytest.mark.parametrize("a,b,same", [
        (doc("x", reference="r"), doc("x", reference="r", url="other", label="L"), True),
        (doc("x", reference="r"), doc("y", reference="r"), False),
        (doc("x", url="u1"), doc("x", url="u2"), False),
        (doc("x"), doc("x"), True),
        (doc("x", reference="", url="r"), doc("x", reference="r"), True),
        (doc("x", reference=None, url="r"), doc("x", url="r"), True),
        (doc("x", reference="r1", url="u"), doc("x", reference="r2", url="u"), False),
    ])
    def test_identity(self, a, b, same):
        assert (doc_hash(a) == doc_hash(b)) is same

    def test_value_is_the_hash_of_key_and_text(self):
        assert doc_hash(doc("text", reference="ref")) == hash(("ref", "text"))
        assert doc_hash(doc("text", reference="", url="u")) == hash(("u", "text"))
        assert doc_hash(doc("text")) == hash((None, "text"))


class TestFanoutFetch:
    def test_class(self):
        assert FanoutFetch.__mro__[1] is BaseRetriever
        assert FanoutFetch.Config.arbitrary_types_allowed is True
        assert list(inspect.signature(FanoutFetch.get_relevant_documents).parameters) == ["self", "query"]
        with pytest.raises(ValidationError):
            FanoutFetch()
        with pytest.raises(ValidationError):
            FanoutFetch(retrievers=[object()])

    def test_no_members(self):
        assert FanoutFetch(retrievers=[]).get_relevant_documents("q") == []

    def test_members_in_order_first_occurrence_wins(self):
        shared_first = doc("same", reference="a.py", label="first")
        shared_second = doc("same", reference="a.py", label="second")
        one = Fixed(docs=[doc("1", reference="x"), shared_first], queries=[])
        two = Fixed(docs=[shared_second, doc("2", reference="y"), doc("2", reference="y")], queries=[])
        result = FanoutFetch(retrievers=[one, two]).get_relevant_documents("the query")
        assert [d.page_content for d in result] == ["1", "same", "2"]
        assert result[1] is shared_first
        assert one.queries == two.queries == ["the query"]

    def test_url_stands_in_for_missing_reference(self):
        by_url = [doc("t", url="u1"), doc("t", url="u2"), doc("t"), doc("t"), doc("t", reference="", url="r")]
        by_ref = [doc("t", reference="r")]
        result = FanoutFetch(retrievers=[Fixed(docs=by_url), Fixed(docs=by_ref)]).get_relevant_documents("q")
        assert result == by_url[:3] + [by_url[4]]

    def test_member_error_reaches_the_caller(self):
        fetch = FanoutFetch(retrievers=[Fixed(docs=[doc("x")]), Broken()])
        with pytest.raises(RuntimeError, match="member failed"):
            fetch.get_relevant_documents("q")

    @pytest.mark.parametrize("method", ["get_relevant_documents", "aget_relevant_documents"])
    @pytest.mark.parametrize("query", [None, b"q", 1])
    def test_query_must_be_text(self, method, query):
        with pytest.raises(TypeError, match="query"):
            getattr(FanoutFetch(retrievers=[]), method)(query)

    def test_async_variant_raises_when_called(self):
        fetch = FanoutFetch(retrievers=[Fixed(docs=[doc("x")])])
        with pytest.raises(NotImplementedError) as info:
            fetch.aget_relevant_documents("q")
        assert info.value.args == ()
        with pytest.raises(NotImplementedError):
            fetch.aget_relevant_documents(query="q")
        # nor through the runnable interface, which would ask the members on a worker thread
        with pytest.raises(NotImplementedError):
            asyncio.run(fetch.ainvoke("q"))

    def test_wrong_argument_count(self):
        fetch = FanoutFetch(retrievers=[])
        with pytest.raises(TypeError):
            fetch.get_relevant_documents()
        with pytest.raises(TypeError):
            fetch.get_relevant_documents("a", "b")

    def test_usable_through_the_runnable_interface(self):
        fetch = FanoutFetch(retrievers=[Fixed(docs=[doc("x", reference="r")]), Fixed(docs=[doc("x", reference="r")])])
        assert [d.page_content for d in fetch.invoke("q")] == ["x"]
        outer = FanoutFetch(retrievers=[fetch, Fixed(docs=[doc("y")])])
        assert [d.page_content for d in outer.get_relevant_documents("q")] == ["x", "y"]
