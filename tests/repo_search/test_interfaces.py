import inspect

import pytest

from chat.ask_codebase.tools import chunkmeter, ignorerules, treescan

SIGNATURES = [
    (chunkmeter, "split_str", "(s: str) -> List[str]"),
    (chunkmeter, "verify_token_list", "(token_list: List[str]) -> List[str]"),
    (ignorerules, "load_gitignore_spec_from_file",
     "(ignore_filepath: str) -> pathspec.gitignore.GitIgnoreSpec"),
    (ignorerules, "load_submodule_spec_from_file",
     "(modules_filepath: str) -> pathspec.gitignore.GitIgnoreSpec"),
    (ignorerules, "load_gitlfs_spec_from_file",
     "(attributes_filepath: str) -> pathspec.gitignore.GitIgnoreSpec"),
    (ignorerules, "_is_path_of_interest", "(relpath: pathlib.Path, skip_specs: List[Dict]) -> bool"),
    (ignorerules, "git_file_of_interest_filter", "(repo_path: str) -> Callable[[pathlib.Path], bool]"),
    (treescan, "reorder_alternatives", "(pattern: str) -> str"),
    (treescan, "treescan", "(dir_path: str, pattern: str, "
     "file_filter: Optional[Callable[[pathlib.Path], bool]] = None) -> List[Dict[str, str]]"),
    (treescan, "process_treescan_output",
     "(output: List[Dict[str, str]], max_files: int = 10) -> List[str]"),
]


@pytest.mark.parametrize("module,name,signature", SIGNATURES)
def test_functions_look_like_functions(module, name, signature):
    fn = getattr(module, name)
    assert str(inspect.signature(fn)) == signature
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, name, module.__name__)


@pytest.mark.parametrize("call,missing", [
    (lambda: treescan.treescan("x"), "pattern"),
    (lambda: treescan.process_treescan_output(), "output"),
    (lambda: treescan.reorder_alternatives(), "pattern"),
    (lambda: ignorerules._is_path_of_interest(None), "skip_specs"),
    (lambda: chunkmeter.verify_token_list(), "token_list"),
])
def test_missing_argument(call, missing):
    with pytest.raises(TypeError, match=f"'{missing}'"):
        call()


@pytest.mark.parametrize("call", [
    lambda: treescan.treescan("x", "y", None, 1),
    lambda: treescan.reorder_alternatives("a", pattern="b"),
    lambda: chunkmeter.split_str("a", t=1),
])
def test_wrong_call_refused(call):
    with pytest.raises(TypeError):
        call()
