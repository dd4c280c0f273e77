// Test sets: a named list of questions with reference answers about one
// repository, read from a JSON file. A set that names a repository gets it
// cloned below REPO_CLONE_DIR when it is loaded.
#include "function.hpp"

namespace T = chat::types;

namespace {

chat::ModuleRef M;

// Directory of the set's clone: the last "/"-piece of the URL up to its
// first ".". The name must be one plain path component: an empty one would
// make the shared clone directory itself the repository, and one with a
// drive or a backslash (a separator on Windows) would put the clone
// elsewhere. Such a URL is refused.
py::object InquiryBank_repo_dir(py::object self) {
    py::object url = self.attr("repo_url");
    if (!chat::truthy(url)) return py::none();
    py::list pieces = url.attr("split")("/");
    py::object last = pieces[py::len(pieces) - 1];
    py::list parts = last.attr("split")(".");
    py::object name = parts[0];
    py::object ospath = M.attr("os").attr("path");
    py::tuple drive_rest = ospath.attr("splitdrive")(name);
    bool plain =
        py::len(name) > 0 && ospath.attr("basename")(name).equal(name) && py::len(drive_rest[0]) == 0;
    if (!plain) {
        // Only the name: the URL may carry credentials, and error texts end up in reports.
        chat::raise_error(PyExc_ValueError, "repo_url gives no usable repository directory name: " +
                                                std::string(py::repr(name)));
    }
    return py::str(ospath.attr("join")(M.attr("REPO_CLONE_DIR"), name));
}

py::object read_json(py::object path) {
    return chat::with_closing(M.attr("open")(path),
                              [](py::object file) { return M.attr("json").attr("load")(file); });
}

py::object InquiryBank_load_json(py::object cls, py::object path) {
    py::object data = read_json(path);
    py::object test_set = cls.attr("model_validate")(data);
    py::object url = test_set.attr("repo_url");
    if (chat::truthy(url)) {
        py::object dir = test_set.attr("repo_dir");
        M.attr("clone_repo_if_not_exist")(url, dir);
    }
    return test_set;
}

// The inner Config that callers may read. Set after the class exists: in the
// class body pydantic would warn that class-based config is deprecated.
// Extra.allow is the text "allow" itself, read here without its warning.
void add_config(py::object model) {
    py::dict ns;
    ns["__module__"] = model.attr("__module__");
    ns["__qualname__"] = chat::join_text({model.attr("__qualname__"), py::str(".Config")});
    ns["extra"] = py::str("allow");
    py::setattr(model, "Config", chat::import("builtins:type")("Config", py::tuple(), ns));
}

}  // namespace

PYBIND11_MODULE(inquirybank, m) {
    M.bind(m, {"os", "json"},
           {{"builtins", {"open"}},
            {"typing", {"Dict", "List", "Optional"}},
            {"pydantic", {"BaseModel", "Extra"}},
            {"chat.util.misc", {"clone_repo_if_not_exist", "repo_root"}}});
    const std::string mod = chat::module_name(m);

    m.attr("REPO_CLONE_DIR") = py::object(m.attr("repo_root")) / py::str("data") / py::str("code_repo");

    py::object qa_case =
        chat::make_pydantic_model(mod, "QACase",
                                  {
                                      {"id", T::str()},
                                      {"question", T::str()},
                                      {"reference_answer", T::str()},
                                      {"answer_properties", T::Optional(m.attr("List")), py::none()},
                                      {"notes", T::Optional(m.attr("Dict")), py::none()},
                                  },
                                  /*extra_allow=*/true);
    add_config(qa_case);
    m.attr("QACase") = qa_case;

    py::object bank = chat::make_pydantic_model(mod, "InquiryBank",
                                                {
                                                    {"name", T::str()},
                                                    {"description", T::str()},
                                                    {"cases", T::List(qa_case)},
                                                    {"repo_url", T::str(), py::str("")},
                                                },
                                                /*extra_allow=*/true);
    add_config(bank);
    m.attr("InquiryBank") = bank;

    // pydantic refuses functions in a model's namespace: the property and the
    // class-level loader are set once the class exists.
    chat::def_property(bank, "repo_dir", &InquiryBank_repo_dir, T::Optional(T::str()));
    chat::def_classmethod(bank, "load_json", &InquiryBank_load_json, {chat::arg("path", T::str()).exact()},
                          bank);
}
