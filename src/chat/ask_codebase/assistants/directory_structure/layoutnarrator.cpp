// Explains a repository's layout, or one sub-directory's, and answers a query
// about it, with the tree rendered as deep as the model's budget allows.
#include "assistcall.hpp"
#include "function.hpp"

namespace T = chat::types;

namespace {

// Module handle bound in the init function; every method here reads ListViewer, Path, partial,
// is_subpath and create_chat_completion through it.
chat::ModuleRef M;

namespace A = chat::assist;

// The user query is appended directly after this text, so it ends with a blank line.
const char *INTRO =
    "As an advanced AI, you're given the task to understand the structure of a codebase, infer the purpose of each directory, and address the user's query. \n"
    "It's recommended to first explain the directory structure to the user and then address the user's query.\n"
    "You don't have to explain every directory in details, just the most important ones.\n"
    "Provide more details for directories that are more important.\n"
    "\n"
    "The user query is as follows:\n"
    "\n";

const char *IS_SUBPATH_DOC = "\n    Check if path is a subpath of base.\n    ";
const char *READ_DOC =
    "\n        Read the directory structure under a repo with criteria.\n\n"
    "        Will auto adjust the depth of the dir viewer to fit the token budget.\n        ";
const char *MK_CRITERIA_DOC = "\n        Make a criteria function\n"
                              "        1. checks if a path meets the basic criteria for a git repo\n"
                              "        2. checks if a path is a subpath of the given subdir\n        ";
const char *EXPLAIN_DOC =
    "\n        Make a LLM call to explain the dir structure and address the user's query\n        ";
const char *ANALYZE_DOC =
    "\n        Explain the directory structure of dir_path in a repo\n"
    "        and address the user's query.\n\n"
    "        dir_path: should be a relative path to the repo root. if None, expain the repo root.\n"
    "        ";

// Every method passes its return value through this check: a str, with None permitted, before it
// is handed back.
py::object checked_text(py::object value) {
    A::check_result(value, &PyUnicode_Type, /*allow_none=*/true);
    return value;
}

// Relies on pathlib's lexical relative_to, which raises ValueError when path is not under base.
// For example, Path("src/a") under Path("src") gives True, while Path("docs") under Path("src")
// gives False. Any other error propagates, and symlinks are not resolved.
py::object is_subpath(py::object path, py::object base) {
    try {
        path.attr("relative_to")(base);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ValueError)) return py::bool_(false);
        throw;
    }
    return py::bool_(true);
}

// Builds a ListViewer over self.root_path and renders the tree at successively smaller depths
// until it fits. If max_depth is 0 the loop never runs and "" is returned.
py::object RepoStructureExplainer__read_dir_structure(py::object self, py::object criteria,
                                                      py::object style) {
    py::object viewer =
        M.attr("ListViewer")(py::arg("root_path") = self.attr("root_path"), py::arg("criteria") = criteria);
    py::object depth = viewer.attr("max_depth");
    py::object dir_structure = py::str("");
    // Deepest first: each step drops one level until the rendering fits;
    // depth 1 is sent even when it does not.
    while (chat::truthy(depth)) {
        dir_structure = viewer.attr("visualize")(py::arg("depth") = depth);
        py::int_ n_tokens = A::count_tokens(self.attr("encoding"), dir_structure);
        // The comparison is strict, so a rendering of exactly dir_token_budget tokens still steps
        // down. Example: with max_depth 3, 20000 tokens at depth 3 is over the 15200 budget, so
        // depth 2 is tried; 9000 tokens there fits and is kept.
        if (n_tokens < self.attr("dir_token_budget")) break;
        depth = depth - py::int_(1);
    }
    return checked_text(dir_structure);
}

// With no subdir the repository criteria are returned unchanged. Otherwise a new Python-visible
// function is returned that applies both checks.
py::object RepoStructureExplainer__mk_criteria(py::object self, py::object subdir) {
    py::object repo_criteria = self.attr("mk_repo_criteria")();
    if (subdir.is_none()) return repo_criteria;

    py::object subdir_path = M.attr("Path")(subdir);
    // partial binds base as a keyword, so the combined criteria call is_subpath(path,
    // base=Path(subdir)). is_subpath is looked up once, here.
    py::object subdir_criteria = M.attr("partial")(M.attr("is_subpath"), py::arg("base") = subdir_path);
    // The qualname imitates a nested Python function. The lambda holds both callables for as long
    // as the returned function lives.
    return chat::function({.module = M.name(),
                           .qualname = "RepoStructureExplainer._mk_criteria.<locals>.criteria",
                           .params = {chat::arg("path", M.attr("Path"))},
                           .returns = chat::types::bool_()},
                          [repo_criteria, subdir_criteria](py::object path) -> py::object {
                              py::object kept = repo_criteria(path);
                              // Short-circuits: the subdirectory test runs only for paths the
                              // repository criteria accept, and a falsy repository result is
                              // returned as it is.
                              if (!chat::truthy(kept)) return kept;
                              return subdir_criteria(path);
                          });
}

// A falsy chat_language (None or "") gives the generic language line; "French" would give "Please
// reply in French.". The pieces are joined in order: intro, query, tree header naming dir_path,
// tree, language line.
py::object RepoStructureExplainer__mk_message(py::object self, py::object user_query,
                                              py::object dir_structure, py::object dir_path) {
    py::object chat_language = self.attr("chat_language");
    py::object language_line = py::str("Reply in the language of user query.");
    if (chat::truthy(chat_language))
        language_line = py::str("Please reply in {}.").format(py::str(chat_language));

    py::object msg = chat::join_text(
        {py::str(INTRO), user_query, py::str("\n\nHere's the directory struture under "), dir_path,
         py::str(":\n\n"), dir_structure, py::str("\n\n"), language_line, py::str("\n")});
    return checked_text(msg);
}

py::object RepoStructureExplainer__explain(py::object self, py::object user_query, py::object dir_structure,
                                           py::object subdir) {
    // Without a subdir, the message names the tree as being under ".".
    py::object dir_path = subdir.is_none() ? py::object(py::str(".")) : subdir;
    py::object user_msg =
        self.attr("_mk_message")(py::arg("user_query") = user_query, py::arg("dir_structure") = dir_structure,
                                 py::arg("dir_path") = dir_path);
    py::dict kw;
    kw["client"] = self.attr("_client");
    kw["model"] = self.attr("model_name");
    kw["messages"] = A::user_message(user_msg);
    kw["temperature"] = 0.1;
    // No JSON mode is requested here, so the reply content is plain text and is returned as the
    // answer.
    py::object response = M.attr("create_chat_completion")(**kw);
    py::object anwser = A::reply_content(response);
    return checked_text(anwser);
}

// Runs the pipeline criteria → rendered tree → explanation. Each step goes through self, so
// overrides in a subclass take effect.
py::object RepoStructureExplainer_analyze(py::object self, py::object user_query, py::object subdir) {
    py::object criteria = self.attr("_mk_criteria")(py::arg("subdir") = subdir);
    py::object dir_structure = self.attr("_read_dir_structure")(criteria);
    py::object answer = self.attr("_explain")(user_query, dir_structure, py::arg("subdir") = subdir);
    return checked_text(answer);
}

}  // namespace

PYBIND11_MODULE(layoutnarrator, m) {
    // root_path, mk_repo_criteria, _client and chat_language are read from self but are not set
    // here; they must come from DirectoryStructureBase or from the instance.
    M.bind(m, {"tiktoken"},
           {{"pathlib", {"Path"}},
            {"functools", {"partial"}},
            {"chat.ask_codebase.tools.directory_viewer", {"ListViewer"}},
            {"chat.ask_codebase.assistants.directory_structure.base", {"DirectoryStructureBase"}},
            {"chat.util.openai_util", {"create_chat_completion"}}});
    const std::string mod = chat::module_name(m);

    const py::object Path = m.attr("Path");
    const py::object criteria_t = T::Callable({Path}, T::bool_());
    const py::object opt_str = T::Optional(T::str());

    chat::def(m, "is_subpath", &is_subpath, {chat::arg("path", Path), chat::arg("base", Path)}, T::bool_(),
              IS_SUBPATH_DOC);

    py::dict ns;
    ns["model_name"] = "gpt-3.5-turbo-1106";
    ns["dir_token_budget"] = py::float_(15200.0);
    // The encoding is built once, at import, for the same model name as model_name; assigning a
    // different model_name later leaves it unchanged.
    ns["encoding"] = m.attr("tiktoken").attr("encoding_for_model")("gpt-3.5-turbo-1106");
    py::dict annotations;
    annotations["encoding"] = m.attr("tiktoken").attr("Encoding");
    ns["__annotations__"] = annotations;
    py::object cls =
        chat::make_class(mod, "RepoStructureExplainer", py::make_tuple(m.attr("DirectoryStructureBase")), ns);

    // criteria is typed Callable[[Path], bool], matching what _mk_criteria returns; style defaults
    // to "list".
    chat::def_method(cls, "_read_dir_structure", &RepoStructureExplainer__read_dir_structure,
                     {chat::arg("criteria", criteria_t), chat::arg("style", T::str(), py::str("list")).exact()},
                     T::str(), READ_DOC);
    chat::def_method(cls, "_mk_criteria", &RepoStructureExplainer__mk_criteria,
                     {chat::arg("subdir", opt_str, py::none()).exact()}, criteria_t, MK_CRITERIA_DOC);
    chat::def_method(cls, "_mk_message", &RepoStructureExplainer__mk_message,
                     {chat::arg("user_query", T::str()).exact(), chat::arg("dir_structure", T::str()).exact(),
                      chat::arg("dir_path", T::str()).exact()},
                     T::str());
    // subdir carries no type annotation here, unlike the Optional[str] on analyze and
    // _mk_criteria.
    chat::def_method(cls, "_explain", &RepoStructureExplainer__explain,
                     {chat::arg("user_query", T::str()).exact(), chat::arg("dir_structure", T::str()).exact(),
                      chat::arg("subdir", py::object(), py::none())},
                     T::str(), EXPLAIN_DOC);
    chat::def_method(cls, "analyze", &RepoStructureExplainer_analyze,
                     {chat::arg("user_query", T::str()).exact(), chat::arg("subdir", opt_str, py::none()).exact()},
                     T::str(), ANALYZE_DOC);
    m.attr("RepoStructureExplainer") = cls;
}
