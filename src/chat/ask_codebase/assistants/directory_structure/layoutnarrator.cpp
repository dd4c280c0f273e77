// Explains a repository's layout, or one sub-directory's, and answers a query
// about it, with the tree rendered as deep as the model's budget allows.
#include "assistcall.hpp"
#include "boundfn.hpp"

namespace {

chat::ModuleRef M;

namespace A = chat::assist;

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
const char *MK_CRITERIA_DOC =
    "\n        Make a criteria function\n"
    "        1. checks if a path meets the basic criteria for a git repo\n"
    "        2. checks if a path is a subpath of the given subdir\n        ";
const char *EXPLAIN_DOC =
    "\n        Make a LLM call to explain the dir structure and address the user's query\n        ";
const char *ANALYZE_DOC =
    "\n        Explain the directory structure of dir_path in a repo\n"
    "        and address the user's query.\n\n"
    "        dir_path: should be a relative path to the repo root. if None, expain the repo root.\n"
    "        ";

py::object checked_text(py::object value) {
    A::check_result(value, &PyUnicode_Type, /*allow_none=*/true);
    return value;
}

py::object is_subpath(chat::BoundArgs &a) {
    py::object path = a[0], base = a[1];
    try {
        path.attr("relative_to")(base);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ValueError)) return py::bool_(false);
        throw;
    }
    return py::bool_(true);
}

py::object read_dir_structure(chat::BoundArgs &a) {
    py::object self = a[0], criteria = a[1], style = a[2];
    chat::check_str(style, "style");
    py::object viewer = M.attr("ListViewer")(py::arg("root_path") = self.attr("root_path"),
                                             py::arg("criteria") = criteria);
    py::object depth = viewer.attr("max_depth");
    py::object dir_structure = py::str("");
    // Deepest first: each step drops one level until the rendering fits;
    // depth 1 is sent even when it does not.
    while (py::bool_(depth)) {
        dir_structure = viewer.attr("visualize")(py::arg("depth") = depth);
        py::int_ n_tokens = A::count_tokens(self.attr("encoding"), dir_structure);
        if (n_tokens < self.attr("dir_token_budget")) break;
        depth = depth - py::int_(1);
    }
    return checked_text(dir_structure);
}

py::object mk_criteria(chat::BoundArgs &a) {
    py::object self = a[0], subdir = a[1];
    chat::check_str(subdir, "subdir", /*allow_none=*/true);
    py::object repo_criteria = self.attr("mk_repo_criteria")();
    if (subdir.is_none()) return repo_criteria;

    py::object subdir_path = M.attr("Path")(subdir);
    py::object subdir_criteria =
        M.attr("partial")(M.attr("is_subpath"), py::arg("base") = subdir_path);
    py::object bool_t = py::reinterpret_borrow<py::object>((PyObject *)&PyBool_Type);
    return chat::make_bound_function(
        M.name(), "RepoStructureExplainer._mk_criteria.<locals>.criteria",
        {chat::param("path", M.attr("Path"))}, bool_t, nullptr,
        [repo_criteria, subdir_criteria](chat::BoundArgs &b) -> py::object {
            py::object kept = repo_criteria(b[0]);
            if (!py::bool_(kept)) return kept;
            return subdir_criteria(b[0]);
        });
}

py::object mk_message(chat::BoundArgs &a) {
    py::object self = a[0], user_query = a[1], dir_structure = a[2], dir_path = a[3];
    chat::check_str(user_query, "user_query");
    chat::check_str(dir_structure, "dir_structure");
    chat::check_str(dir_path, "dir_path");

    py::object chat_language = self.attr("chat_language");
    py::object language_line = py::str("Reply in the language of user query.");
    if (py::bool_(chat_language))
        language_line = py::str("Please reply in {}.").format(py::str(chat_language));

    // Joined as text objects, so any text the caller passes goes through as is.
    py::list pieces;
    for (py::object piece : {py::object(py::str(INTRO)), user_query,
                             py::object(py::str("\n\nHere's the directory struture under ")),
                             dir_path, py::object(py::str(":\n\n")), dir_structure,
                             py::object(py::str("\n\n")), language_line, py::object(py::str("\n"))})
        pieces.append(piece);
    py::object msg = py::str("").attr("join")(pieces);
    return checked_text(msg);
}

py::object explain(chat::BoundArgs &a) {
    py::object self = a[0], user_query = a[1], dir_structure = a[2], subdir = a[3];
    chat::check_str(user_query, "user_query");
    chat::check_str(dir_structure, "dir_structure");
    py::object dir_path = subdir.is_none() ? py::object(py::str(".")) : subdir;
    py::object user_msg =
        self.attr("_mk_message")(py::arg("user_query") = user_query,
                                 py::arg("dir_structure") = dir_structure,
                                 py::arg("dir_path") = dir_path);
    py::dict kw;
    kw["client"] = self.attr("_client");
    kw["model"] = self.attr("model_name");
    kw["messages"] = A::user_message(user_msg);
    kw["temperature"] = 0.1;
    py::object response = M.attr("create_chat_completion")(**kw);
    py::object anwser = A::reply_content(response);
    return checked_text(anwser);
}

py::object analyze(chat::BoundArgs &a) {
    py::object self = a[0], user_query = a[1], subdir = a[2];
    chat::check_str(user_query, "user_query");
    chat::check_str(subdir, "subdir", /*allow_none=*/true);
    py::object criteria = self.attr("_mk_criteria")(py::arg("subdir") = subdir);
    py::object dir_structure = self.attr("_read_dir_structure")(criteria);
    py::object answer = self.attr("_explain")(user_query, dir_structure, py::arg("subdir") = subdir);
    return checked_text(answer);
}

}  // namespace

PYBIND11_MODULE(layoutnarrator, m) {
    py::options opts;
    opts.disable_function_signatures();
    M.bind(m);
    std::string mod = m.attr("__name__").cast<std::string>();
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("partial") = py::module_::import("functools").attr("partial");
    m.attr("tiktoken") = py::module_::import("tiktoken");
    m.attr("ListViewer") =
        py::module_::import("chat.ask_codebase.tools.directory_viewer").attr("ListViewer");
    m.attr("DirectoryStructureBase") =
        py::module_::import("chat.ask_codebase.assistants.directory_structure.base")
            .attr("DirectoryStructureBase");
    m.attr("create_chat_completion") =
        py::module_::import("chat.util.openai_util").attr("create_chat_completion");

    py::object str_t = py::reinterpret_borrow<py::object>((PyObject *)&PyUnicode_Type);
    py::object bool_t = py::reinterpret_borrow<py::object>((PyObject *)&PyBool_Type);
    py::object Path = m.attr("Path");
    py::object Optional = chat::typing_attr("Optional");
    py::object Callable = chat::typing_attr("Callable");
    // Callable[[Path], bool]
    py::object criteria_t = Callable[py::make_tuple(py::list(py::make_tuple(Path)), bool_t)];
    py::object opt_str = Optional[str_t];

    m.attr("is_subpath") = chat::make_bound_function(
        mod, "is_subpath", {chat::param("path", Path), chat::param("base", Path)}, bool_t,
        IS_SUBPATH_DOC, is_subpath);

    const std::string cls = "RepoStructureExplainer";
    auto method = [&](const char *name, std::vector<chat::Param> params, py::object ret,
                      const char *doc, chat::BoundCall impl) {
        params.insert(params.begin(), chat::param("self"));
        return chat::make_bound_function(mod, cls + "." + name, params, ret, doc, std::move(impl));
    };

    py::dict ns;
    ns["model_name"] = "gpt-3.5-turbo-1106";
    ns["dir_token_budget"] = py::float_(15200.0);
    ns["encoding"] = m.attr("tiktoken").attr("encoding_for_model")("gpt-3.5-turbo-1106");
    py::dict annotations;
    annotations["encoding"] = m.attr("tiktoken").attr("Encoding");
    ns["__annotations__"] = annotations;
    ns["_read_dir_structure"] =
        method("_read_dir_structure",
               {chat::param("criteria", criteria_t), chat::param("style", str_t, py::str("list"))},
               str_t, READ_DOC, read_dir_structure);
    ns["_mk_criteria"] = method("_mk_criteria", {chat::param("subdir", opt_str, py::none())},
                                criteria_t, MK_CRITERIA_DOC, mk_criteria);
    ns["_mk_message"] = method("_mk_message",
                               {chat::param("user_query", str_t),
                                chat::param("dir_structure", str_t),
                                chat::param("dir_path", str_t)},
                               str_t, nullptr, mk_message);
    ns["_explain"] = method("_explain",
                            {chat::param("user_query", str_t), chat::param("dir_structure", str_t),
                             chat::param("subdir", py::object(), py::none())},
                            str_t, EXPLAIN_DOC, explain);
    ns["analyze"] = method("analyze",
                           {chat::param("user_query", str_t),
                            chat::param("subdir", opt_str, py::none())},
                           str_t, ANALYZE_DOC, analyze);
    m.attr(cls.c_str()) = chat::make_class(mod, cls, py::make_tuple(m.attr("DirectoryStructureBase")), ns);
}
