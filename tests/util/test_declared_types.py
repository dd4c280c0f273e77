"""Arguments of the repository-search, answer, loader and runner functions are of
their exact type: a wrong one fails before any work with the same message
for every parameter, and the first wrong one in parameter order is named."""
from functools import partial
from pathlib import Path

import pytest

from chat.ask_codebase.assistants import (clueharvest, docinspect, intentswitch, patchcritic,
                                          replyfromsources, sortwise, treeanatomy)
from chat.ask_codebase.assistants.directory_structure.layoutnarrator import RepoStructureExplainer
from chat.ask_codebase.chains.InquiryRoot import InquiryRoot
from chat.ask_codebase.indexing import lexiscope
from chat.ask_codebase.indexing.loader import file as loader_file
from chat.ask_codebase.tools import (chunkmeter, deepdelve, ignorerules, pathroster, pinpoint, stagedelta,
                                     treescan)
from chat.util.procrunner import Command

NOWHERE = "/nonexistent/declared-types"
explainer = RepoStructureExplainer.__new__(RepoStructureExplainer)
index = lexiscope.CodeIndex.__new__(lexiscope.CodeIndex)

# (function, valid arguments, {checked parameter: its type as the message
# names it}, both in parameter order)
FUNCTIONS = {
    "remove_duplicates": (pathroster.remove_duplicates, {"items": []}, {"items": "list"}),
    "check_file_exists": (pathroster.check_file_exists, {"file_path": "a", "root_path": NOWHERE},
                          {"file_path": "str", "root_path": "str"}),
    "verify_file_list": (pathroster.verify_file_list, {"file_list": [], "root_path": NOWHERE},
                         {"file_list": "list", "root_path": "str"}),
    "resolve_relative_path": (pathroster.resolve_relative_path, {"file": "a", "path": "b"},
                              {"file": "str", "path": "str"}),
    "verify_token_list": (chunkmeter.verify_token_list, {"token_list": []}, {"token_list": "list"}),
    "get_stagedelta": (stagedelta.get_stagedelta, {"repo_path": NOWHERE, "ref1": "a", "ref2": "b"},
                       {"repo_path": "str", "ref1": "str", "ref2": "str"}),
    "split_tokens": (pinpoint.split_tokens, {"text": ""}, {"text": "str"}),
    "pinpoint_func": (pinpoint.pinpoint_func, {"name": "x", "abspath": NOWHERE, "line_numbers": None},
                      {"name": "str", "abspath": "str", "line_numbers": "list or None"}),
    "load_gitignore_spec_from_file": (ignorerules.load_gitignore_spec_from_file, {"ignore_filepath": NOWHERE},
                                      {"ignore_filepath": "str"}),
    "load_submodule_spec_from_file": (ignorerules.load_submodule_spec_from_file,
                                      {"modules_filepath": NOWHERE}, {"modules_filepath": "str"}),
    "load_gitlfs_spec_from_file": (ignorerules.load_gitlfs_spec_from_file, {"attributes_filepath": NOWHERE},
                                   {"attributes_filepath": "str"}),
    "_is_path_of_interest": (ignorerules._is_path_of_interest, {"relpath": None, "skip_specs": []},
                             {"skip_specs": "list"}),
    "git_file_of_interest_filter": (ignorerules.git_file_of_interest_filter, {"repo_path": NOWHERE},
                                    {"repo_path": "str"}),
    "reorder_alternatives": (treescan.reorder_alternatives, {"pattern": "x"}, {"pattern": "str"}),
    "treescan": (treescan.treescan, {"dir_path": NOWHERE, "pattern": "x", "file_filter": None},
                 {"dir_path": "str", "pattern": "str"}),
    "process_treescan_output": (treescan.process_treescan_output, {"output": [], "max_files": 10},
                                {"output": "list", "max_files": "int"}),
    "get_definition_files": (deepdelve.get_definition_files,
                             {"tokens": [], "current_relpath": "a", "root_path": NOWHERE},
                             {"tokens": "list", "current_relpath": "str", "root_path": "str"}),
    "_dfs_init_nodes": (deepdelve._dfs_init_nodes, {"question": "q", "root_path": NOWHERE, "printer": None},
                        {"question": "str", "root_path": "str"}),
    "_dfs_visit_node": (deepdelve._dfs_visit_node,
                        {"node": None, "question": "q", "root_path": NOWHERE, "accumulated_knowledge": "",
                         "dfs_mode": None, "docinspect_model_name": "m", "printer": None},
                        {"question": "str", "root_path": "str", "accumulated_knowledge": "str",
                         "docinspect_model_name": "str"}),
    "deepdelve": (deepdelve.deepdelve,
                  {"question": "q", "root_path": NOWHERE, "dfs_depth": None, "dfs_max_visit": None,
                   "docinspect_model_name": "m"},
                  {"question": "str", "root_path": "str", "dfs_depth": "int or None",
                   "dfs_max_visit": "int or None", "docinspect_model_name": "str"}),
    "clueharvest": (clueharvest.clueharvest, {"question": "q"}, {"question": "str"}),
    "_get_prompt": (docinspect._get_prompt,
                    {"question": "q", "file_path": "a", "file_content": "",
                     "accumulated_knowledge_section": "", "prompt_type": "code"},
                    {"question": "str", "file_path": "str", "file_content": "str",
                     "accumulated_knowledge_section": "str", "prompt_type": "str"}),
    "docinspect": (docinspect.docinspect,
                   {"question": "q", "file_path": "a", "root_path": NOWHERE, "accumulated_knowledge": None,
                    "model_name": "m"},
                   {"question": "str", "file_path": "str", "root_path": "str",
                    "accumulated_knowledge": "str or None", "model_name": "str"}),
    "_tool_maker": (intentswitch._tool_maker,
                    {"name": "n", "description": "d", "parameters": None, "required_parameter_names": None},
                    {"name": "str", "description": "str", "parameters": "dict or None",
                     "required_parameter_names": "list or None"}),
    "intentswitch": (intentswitch.intentswitch, {"query": "q"}, {"query": "str"}),
    "review_stagedelta": (patchcritic.review_stagedelta,
                          {"user_query": "q", "ref1": "a", "ref2": "b", "diff_patch": ""},
                          {"user_query": "str", "ref1": "str", "ref2": "str", "diff_patch": "str"}),
    "replyfromsources": (replyfromsources.replyfromsources,
                         {"question": "q", "root_path": NOWHERE, "recommended_files": [],
                          "accumulated_knowledge": "", "token_budget": 1},
                         {"question": "str", "root_path": "str", "recommended_files": "list",
                          "accumulated_knowledge": "str", "token_budget": "int"}),
    "sortwise": (sortwise.sortwise, {"question": "q", "knowledge": "k", "items": [], "item_type": "file"},
                 {"question": "str", "knowledge": "str", "items": "list", "item_type": "str"}),
    "treeanatomy": (treeanatomy.treeanatomy, {"objective": "o", "root_path": NOWHERE},
                    {"objective": "str", "root_path": "str"}),
    "RepoStructureExplainer._read_dir_structure": (explainer._read_dir_structure,
                                                   {"criteria": None, "style": "list"}, {"style": "str"}),
    "RepoStructureExplainer._mk_criteria": (explainer._mk_criteria, {"subdir": None},
                                            {"subdir": "str or None"}),
    "RepoStructureExplainer._mk_message": (explainer._mk_message,
                                           {"user_query": "q", "dir_structure": "", "dir_path": "."},
                                           {"user_query": "str", "dir_structure": "str", "dir_path": "str"}),
    "RepoStructureExplainer._explain": (explainer._explain, {"user_query": "q", "dir_structure": ""},
                                        {"user_query": "str", "dir_structure": "str"}),
    "RepoStructureExplainer.analyze": (explainer.analyze, {"user_query": "q", "subdir": None},
                                       {"user_query": "str", "subdir": "str or None"}),
    "CodeIndex.index": (index.index, {"timeout": None}, {"timeout": "int or None"}),
    "CodeIndex.search": (index.search, {"regex": "x", "fileregex": None, "timeout": None},
                         {"regex": "str", "fileregex": "str or None", "timeout": "int or None"}),
    "CodeIndex.from_repo": (lexiscope.CodeIndex.from_repo, {"repo_path": NOWHERE}, {"repo_path": "str"}),
    "LexiscopeRetriever.get_relevant_documents": (partial(lexiscope.LexiscopeRetriever.get_relevant_documents,
                                                          None), {"query": "q"}, {"query": "str"}),
    "_match_chunks": (lexiscope._match_chunks, {"file_lines": [], "chunk_line_lists": []},
                      {"file_lines": "list", "chunk_line_lists": "list"}),
    "FileSource.file_filtered": (loader_file.FileSource(NOWHERE).file_filtered, {"file_path": "a"},
                                 {"file_path": "str"}),
    "simple_file_filter": (loader_file.simple_file_filter, {"path": NOWHERE}, {"path": "str"}),
    "get_file_splitter": (loader_file.get_file_splitter,
                          {"filepath": Path("a.py"), "chunk_size": 5000, "chunk_overlap": 50},
                          {"chunk_size": "int", "chunk_overlap": "int"}),
    "_github_url_maker": (loader_file._github_url_maker, {"relpath": "a", "repo_url": "u", "hexsha": "h"},
                          {"relpath": "str", "repo_url": "str", "hexsha": "str"}),
    "_local_file_maker": (loader_file._local_file_maker, {"relpath": "a", "repo_dir": "r"},
                          {"relpath": "str", "repo_dir": "str"}),
    "gen_github_reference_maker": (loader_file.gen_github_reference_maker, {"repo_url": "u", "hexsha": "h"},
                                   {"repo_url": "str", "hexsha": "str"}),
    "gen_local_reference_maker": (loader_file.gen_local_reference_maker, {"repo_dir": "r"},
                                  {"repo_dir": "str"}),
    "InquiryRoot.run": (partial(InquiryRoot.run, None), {"question": "q"}, {"question": "str"}),
    "Command.__init__": (partial(Command.__init__, Command.__new__(Command)), {"path": NOWHERE, "env": None},
                         {"path": "str", "env": "dict or None"}),
    "Command.__call__": (Command(NOWHERE), {"timeout": None}, {"timeout": "int or None"}),
}

WRONG = [1.5, True]  # a bool is no int either

PARAMETERS = [(name, param, rule) for name, (_, _, checked) in FUNCTIONS.items()
              for param, rule in checked.items()]


def message(param, rule, value):
    return f'type of argument "{param}" must be {rule}; got {type(value).__name__} instead'


@pytest.mark.parametrize("wrong", WRONG, ids=["float", "bool"])
@pytest.mark.parametrize("name,param,rule", PARAMETERS, ids=[f"{n}-{p}" for n, p, _ in PARAMETERS])
def test_a_wrong_argument_names_itself_and_its_type(name, param, rule, wrong):
    fn, valid, _ = FUNCTIONS[name]
    with pytest.raises(TypeError) as err:
        fn(**{**valid, param: wrong})
    assert str(err.value) == message(param, rule, wrong)


MANY = [name for name, (_, _, checked) in FUNCTIONS.items() if len(checked) > 1]


@pytest.mark.parametrize("name", MANY)
def test_the_first_wrong_argument_in_parameter_order_is_named(name):
    fn, valid, checked = FUNCTIONS[name]
    first, rule = next(iter(checked.items()))
    # given by keyword in reverse: the parameter order decides, not the call's
    wrong = {p: 1.5 if p in checked else v for p, v in reversed(valid.items())}
    with pytest.raises(TypeError) as err:
        fn(**wrong)
    assert str(err.value) == message(first, rule, 1.5)
