"""Native function objects bind their arguments as a def would: the common
calls natively, every other one with the signature's own error."""
import abc
import inspect
import subprocess
import sys

import pytest

from chat.ask_codebase.assistants import intentswitch
from chat.ask_codebase.assistants.directory_structure import layoutnarrator
from chat.ask_codebase.chains.InquiryRoot import InquiryRoot
from chat.ask_codebase.indexing.fanoutfetch import FanoutFetch
from chat.ask_codebase.tools import pathroster

maker = intentswitch._tool_maker
resolve = pathroster.resolve_relative_path
get_docs = FanoutFetch._get_relevant_documents

CALLS = [
    (maker, ("n", "d"), {}),
    (maker, ("n",), {"description": "d", "required_parameter_names": ["x"]}),
    (maker, (), {"name": "n", "description": "d", "parameters": None}),
    (maker, ("n", "d", None, None, None), {}),
    (maker, ("n",), {"name": "m", "description": "d"}),
    (maker, ("n",), {}),
    (maker, ("n", "d"), {"colour": 1}),
    (resolve, ("a/b.py", "./c.py"), {}),
    (resolve, (), {"fi" + "le": "a/b.py", "pa" + "th": "../c.py"}),  # names not interned
    (resolve, ("a/b.py",), {"file": "x"}),
    (get_docs, (object(), "q", None), {}),
    (get_docs, (object(), "q"), {}),
]


@pytest.mark.parametrize("fn,args,kwargs", CALLS)
def test_binding_matches_the_signature(fn, args, kwargs):
    try:
        inspect.signature(fn).bind(*args, **kwargs)
    except TypeError as e:
        with pytest.raises(TypeError) as got:
            fn(*args, **kwargs)
        assert str(got.value) == str(e)
    else:
        if fn is get_docs:
            return  # binds; the object given as self has no retrieval
        fn(*args, **kwargs)


def test_results_with_defaults_and_keywords():
    tool = maker(description="d", name="n")
    assert tool["function"]["parameters"] == {"type": "object", "properties": {}, "required": []}
    assert resolve(path="../c.py", file="a/b/x.py") == "a/c.py"


def test_methods_bind_and_carry_their_names(tmp_path):
    explainer = layoutnarrator.RepoStructureExplainer.__new__(layoutnarrator.RepoStructureExplainer)
    method = explainer._mk_message
    assert method.__self__ is explainer
    assert method.__func__.__qualname__ == "RepoStructureExplainer._mk_message"
    assert repr(method.__func__) == "<function RepoStructureExplainer._mk_message>"


def test_function_objects_take_attributes():
    # click's decorators keep their parameters on the callback
    fn = pathroster.check_file_exists
    fn.__click_params__ = ["x"]
    try:
        assert fn.__dict__["__click_params__"] == ["x"]
    finally:
        del fn.__click_params__


def test_abstract_method_stays_abstract():
    assert InquiryRoot.run.__isabstractmethod__
    assert not pathroster.check_file_exists.__isabstractmethod__

    class Half(InquiryRoot):
        pass

    with pytest.raises(TypeError):
        Half()

    class Whole(InquiryRoot):
        def run(self, question):
            return super().run(question)

    assert Whole().run("q") is None
    with pytest.raises(TypeError, match='"question"'):
        Whole().run(1)
    assert isinstance(InquiryRoot, abc.ABCMeta)


class StrSub(str):
    pass


@pytest.mark.parametrize("method", ["get_relevant_documents", "aget_relevant_documents"])
@pytest.mark.parametrize("query,got", [(1, "int"), (None, "NoneType"), (b"q", "bytes"), (StrSub("q"), "StrSub")])
def test_declared_exact_type_is_checked_after_binding(method, query, got):
    fetch = FanoutFetch(retrievers=[])
    for call in (lambda: getattr(fetch, method)(query), lambda: getattr(fetch, method)(query=query)):
        with pytest.raises(TypeError) as err:
            call()
        assert str(err.value) == f'type of argument "query" must be str; got {got} instead'
    # a wrong call is reported as such before any type
    with pytest.raises(TypeError, match="missing a required argument: 'query'"):
        getattr(fetch, method)()


# A member set on an abstract class after it exists overrides an abstract
# one: the class that the evaluation's question bank is built on is made
# abstract here in the property and the class method that the module sets.
ABSTRACT_CHILD = r'''
import abc, pydantic
class AbstractModel(pydantic.BaseModel):
    @property
    @abc.abstractmethod
    def repo_dir(self): ...
    @classmethod
    @abc.abstractmethod
    def load_json(cls, path): ...
    @abc.abstractmethod
    def left_abstract(self): ...
plain, pydantic.BaseModel = pydantic.BaseModel, AbstractModel
from chat.evaluation.qa.inquirybank import InquiryBank
pydantic.BaseModel = plain
print(sorted(InquiryBank.__abstractmethods__))
'''


def test_members_set_on_an_abstract_class_override_abstract_ones():
    out = subprocess.run([sys.executable, "-c", ABSTRACT_CHILD], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[-2] == "['left_abstract']"
