// Test sets: a named list of questions with reference answers about one
// repository, read from a JSON file. A set that names a repository gets it
// cloned below REPO_CLONE_DIR when it is loaded.
#include "callargs.hpp"

namespace {

chat::ModuleRef M;
const char *MODULE = "chat.evaluation.qa.inquirybank";

// Directory of the set's clone: the last "/"-piece of the URL up to its
// first ".". The name must be one plain path component: an empty one would
// make the shared clone directory itself the repository, and one with a
// drive or a backslash (a separator on Windows) would put the clone
// elsewhere. Such a URL is refused.
py::object repo_dir(py::object self) {
    py::object url = self.attr("repo_url");
    if (!py::bool_(url)) return py::none();
    py::list pieces = url.attr("split")("/");
    py::object last = pieces[py::len(pieces) - 1];
    py::list parts = last.attr("split")(".");
    py::object name = parts[0];
    py::object ospath = M.attr("os").attr("path");
    py::tuple drive_rest = ospath.attr("splitdrive")(name);
    bool plain = py::len(name) > 0 && ospath.attr("basename")(name).equal(name) &&
                 py::len(drive_rest[0]) == 0;
    if (!plain) {
        // Only the name: the URL may carry credentials, and error texts end up in reports.
        throw py::value_error("repo_url gives no usable repository directory name: " +
                              std::string(py::repr(name)));
    }
    return py::str(ospath.attr("join")(M.attr("REPO_CLONE_DIR"), name));
}

py::object read_json(py::object path) {
    return chat::with_closing(M.attr("open")(path),
                              [](py::object file) { return M.attr("json").attr("load")(file); });
}

py::object load_json(py::object sig, py::args args, py::kwargs kwargs) {
    py::dict a = chat::bind_call(sig, args, kwargs);
    py::object cls = a["cls"];
    py::object path = a["path"];
    chat::check_str(path, "path");
    py::object data = read_json(path);
    py::object test_set = cls.attr("model_validate")(data);
    py::object url = test_set.attr("repo_url");
    if (py::bool_(url)) {
        py::object dir = test_set.attr("repo_dir");
        M.attr("clone_repo_if_not_exist")(url, dir);
    }
    return test_set;
}

// The inner Config that callers may read. Set after the class exists: in the
// class body pydantic would warn that class-based config is deprecated.
// Extra.allow is the text "allow" itself, read here without its warning.
void add_config(py::object model, const std::string &qualname) {
    py::dict ns;
    ns["__module__"] = py::str(MODULE);
    ns["__qualname__"] = py::str(qualname + ".Config");
    ns["extra"] = py::str("allow");
    py::setattr(model, "Config", py::module_::import("builtins").attr("type")("Config", py::tuple(), ns));
}

}  // namespace

PYBIND11_MODULE(inquirybank, m) {
    py::options opts;
    opts.disable_function_signatures();
    M.bind(m);
    m.attr("os") = py::module_::import("os");
    m.attr("open") = py::module_::import("builtins").attr("open");
    m.attr("json") = py::module_::import("json");
    py::object typing = py::module_::import("typing");
    m.attr("Dict") = typing.attr("Dict");
    m.attr("List") = typing.attr("List");
    m.attr("Optional") = typing.attr("Optional");
    py::object pydantic = py::module_::import("pydantic");
    m.attr("BaseModel") = pydantic.attr("BaseModel");
    m.attr("Extra") = pydantic.attr("Extra");
    py::object misc = py::module_::import("chat.util.misc");
    m.attr("clone_repo_if_not_exist") = misc.attr("clone_repo_if_not_exist");
    m.attr("repo_root") = misc.attr("repo_root");

    py::object root = m.attr("repo_root");
    m.attr("REPO_CLONE_DIR") = root / py::str("data") / py::str("code_repo");

    py::object str_t = py::module_::import("builtins").attr("str");
    py::object optional = typing.attr("Optional");
    py::object qa_case = chat::make_pydantic_model(
        MODULE, "QACase",
        {
            {"id", str_t},
            {"question", str_t},
            {"reference_answer", str_t},
            {"answer_properties", optional[typing.attr("List")], py::none()},
            {"notes", optional[typing.attr("Dict")], py::none()},
        },
        /*extra_allow=*/true);
    add_config(qa_case, "QACase");
    m.attr("QACase") = qa_case;

    py::object bank = chat::make_pydantic_model(
        MODULE, "InquiryBank",
        {
            {"name", str_t},
            {"description", str_t},
            {"cases", typing.attr("List")[qa_case]},
            {"repo_url", str_t, py::str("")},
        },
        /*extra_allow=*/true);
    add_config(bank, "InquiryBank");
    m.attr("InquiryBank") = bank;

    // A named getter, as a property written in the class body would have.
    py::object getter_sig = chat::make_signature({{"self"}}, optional[str_t]);
    py::object getter = chat::make_function(
        MODULE, "InquiryBank.repo_dir",
        [getter_sig](py::args args, py::kwargs kwargs) {
            return repo_dir(chat::bind_call(getter_sig, args, kwargs)["self"]);
        },
        nullptr, getter_sig);
    py::setattr(bank, "repo_dir", py::module_::import("builtins").attr("property")(getter));

    py::object sig = chat::make_signature({{"cls"}, {"path", "POSITIONAL_OR_KEYWORD", std::nullopt, str_t, true}},
                                          bank);
    py::object load = chat::make_function(
        MODULE, "InquiryBank.load_json",
        [sig](py::args args, py::kwargs kwargs) { return load_json(sig, args, kwargs); }, nullptr, sig);
    py::setattr(bank, "load_json", py::module_::import("builtins").attr("classmethod")(load));
}
