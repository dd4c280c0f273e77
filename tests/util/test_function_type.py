"""The native function type as Python sees it: it cannot be made from Python,
copy and pickle treat its objects as built-in functions, and every module
shares one type."""
import copy
import pickle

import pytest
from support.child import run_python

from chat.ask_codebase.assistants.directory_structure import layoutnarrator
from chat.ask_codebase.chains.InquiryRoot import InquiryRoot
from chat.ask_codebase.indexing.fanoutfetch import FanoutFetch
from chat.ask_codebase.tools import pathroster
from chat.evaluation.qa.commands import markdown
from chat.evaluation.qa.inquirybank import InquiryBank
from chat.util import procrunner

NativeFunction = type(pathroster.remove_duplicates)


def run_child(code, *args):
    return run_python(code, *args)


# An object made any other way would have no implementation behind it: every
# slot is touched so that one that slips through crashes the child, not the suite.
MAKE_CHILD = r'''
import copy, copyreg, pickle, sys
from chat.ask_codebase.tools import pathroster
t = type(pathroster.remove_duplicates)
makers = {
    "call": lambda: t(),
    "__new__": lambda: t.__new__(t),
    "object.__new__": lambda: object.__new__(t),
    "subclass": lambda: type("Sub", (t,), {})(),
    "copyreg": lambda: copy._reconstruct(pathroster.remove_duplicates, None, copyreg.__newobj__, (t,)),
}
try:
    o = makers[sys.argv[1]]()
except TypeError as e:
    print("TypeError:", e)
    sys.exit(0)
for touch in (lambda: o.__isabstractmethod__, lambda: o(), lambda: o(1, x=2), repr, lambda: o.__get__(1),
              lambda: o.__qualname__, lambda: o.__dict__, lambda: o.__reduce__(), copy.copy, copy.deepcopy,
              pickle.dumps):
    try:
        touch(o)
    except Exception:
        pass
print("made")
'''


@pytest.mark.parametrize("how", ["call", "__new__", "object.__new__", "subclass", "copyreg"])
def test_the_type_cannot_be_instantiated_from_python(how):
    result = run_child(MAKE_CHILD, how)
    assert result.startswith("TypeError:"), result
    if how == "call":
        # the built-in function types' own words
        assert result == f"TypeError: cannot create '{NativeFunction.__module__}.NativeFunction' instances"


def test_the_type_is_as_immutable_as_the_builtin_ones():
    # the type is shared by every module: no one module may change its slots
    with pytest.raises(TypeError):
        NativeFunction.__reduce__ = lambda self: "x"


# (what, object, how a pickle round trip comes back)
OBJECTS = [
    ("module function", pathroster.remove_duplicates, "itself"),
    ("method set on a class", layoutnarrator.RepoStructureExplainer.analyze, "itself"),
    ("method in a class body", InquiryRoot.run, "itself"),
    ("dunder method", procrunner.Command.__call__, "itself"),
    ("retriever method", FanoutFetch.get_relevant_documents, "itself"),
    ("classmethod", InquiryBank.load_json, "equal"),  # a new bound method each time, as in Python
    # reached by no name: refused by pickle as a Python property getter or
    # click callback is, while copies still give the object itself
    ("property getter", InquiryBank.repo_dir.fget, "refused"),
    ("click callback", markdown.markdown.callback, "refused"),
]


@pytest.mark.parametrize("what,fn,pickled", OBJECTS, ids=[o[0] for o in OBJECTS])
def test_copy_and_pickle_as_builtin_functions(what, fn, pickled):
    same = (lambda a, b: a == b and a.__func__ is b.__func__) if pickled == "equal" else (lambda a, b: a is b)
    assert same(copy.copy(fn), fn)
    assert same(copy.deepcopy(fn), fn)
    assert same(copy.deepcopy({"f": [fn]})["f"][0], fn)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        if pickled == "refused":
            with pytest.raises(pickle.PicklingError):
                pickle.dumps(fn, protocol)
            continue
        assert same(pickle.loads(pickle.dumps(fn, protocol)), fn)


def test_pickle_refers_by_name_in_another_process():
    data = pickle.dumps({"f": pathroster.remove_duplicates, "m": layoutnarrator.RepoStructureExplainer.analyze})
    code = r'''
import pickle, sys
from chat.ask_codebase.tools import pathroster
from chat.ask_codebase.assistants.directory_structure import layoutnarrator
d = pickle.loads(bytes.fromhex(sys.argv[1]))
print(d["f"] is pathroster.remove_duplicates and d["m"] is layoutnarrator.RepoStructureExplainer.analyze)
'''
    assert run_child(code, data.hex()) == "True"


def test_a_renamed_function_pickles_under_its_new_name():
    # pickle follows __qualname__ as it does for a def; a name that leads
    # elsewhere is refused, not silently replaced
    fn = pathroster.verify_file_list
    saved = fn.__qualname__
    try:
        fn.__qualname__ = "remove_duplicates"
        with pytest.raises(pickle.PicklingError):
            pickle.dumps(fn)
        fn.__qualname__ = "not_there"
        with pytest.raises((pickle.PicklingError, AttributeError)):
            pickle.dumps(fn)
    finally:
        fn.__qualname__ = saved
    assert pickle.loads(pickle.dumps(fn)) is fn


def test_one_type_for_every_module():
    functions = [getattr(fn, "__func__", fn) for _, fn, _ in OBJECTS]
    assert len({fn.__module__ for fn in functions}) > 5
    assert {type(fn) for fn in functions} == {NativeFunction}


SHARE_CHILD = r'''
import importlib, sys
if sys.argv[1] == "owner first":
    import chat._native
from chat.evaluation.qa.commands import markdown
from chat.ask_codebase.tools import pathroster
t = type(pathroster.remove_duplicates)
print(pathroster.remove_duplicates(["a", "a"]) == ["a"], t is type(markdown.markdown.callback),
      importlib.import_module(t.__module__).NativeFunction is t)
'''


@pytest.mark.parametrize("order", ["owner first", "owner on demand"])
def test_one_type_whatever_the_import_order_owned_by_the_module_it_names(order):
    assert run_child(SHARE_CHILD, order) == "True True True"
