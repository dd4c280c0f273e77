// Subjects that answer through the BrightReply chain: one with the chain's
// own deep-search settings, and three that fix the continuation mode with a
// small depth and visit budget.
#include "callargs.hpp"

namespace {

chat::ModuleRef M;
const char *MODULE = "chat.evaluation.qa.evaluable.brightreply";

py::object init(const py::object &sig, py::args args, py::kwargs kwargs) {
    py::dict a = chat::bind_call(sig, args, kwargs);
    py::object self = a["self"];
    self.attr("_qa") = py::none();
    self.attr("_repo_dir") = py::none();
    return py::none();
}

py::object set_repo_dir(const py::object &sig, py::args args, py::kwargs kwargs) {
    py::dict a = chat::bind_call(sig, args, kwargs);
    // None is taken: a test set without a repository then fails only when a
    // prediction is asked for, not when the evaluation is built.
    chat::check_str(a["repo_dir"], "repo_dir", /*allow_none=*/true);
    py::object(a["self"]).attr("_repo_dir") = a["repo_dir"];
    return py::none();
}

py::object qa(const py::object &sig, py::args args, py::kwargs kwargs) {
    py::dict a = chat::bind_call(sig, args, kwargs);
    py::object self = a["self"];
    py::object chain = self.attr("_qa");
    if (py::bool_(chain)) return chain;
    py::object repo_dir = self.attr("_repo_dir");
    if (!py::bool_(repo_dir)) throw py::value_error("repo_dir is not set");
    self.attr("_qa") = M.attr("BrightReply")(repo_dir);
    return self.attr("_qa");
}

// mode: nullptr for the chain's own deep-search defaults, else a DFSMode member name.
py::object predict(const py::object &sig, const char *mode, py::args args, py::kwargs kwargs) {
    py::dict a = chat::bind_call(sig, args, kwargs);
    py::object self = a["self"];
    py::object question = a["question"];
    chat::check_str(question, "question");
    py::object chain = self.attr("qa");
    py::object result;
    if (mode == nullptr) {
        result = chain.attr("run")(question, py::arg("verbose") = true);
    } else {
        result = chain.attr("run")(question, py::arg("dfs_mode") = M.attr("DFSMode").attr(mode),
                                   py::arg("dfs_depth") = 3, py::arg("dfs_max_visit") = 6,
                                   py::arg("verbose") = true);
    }
    py::object answer = result[py::int_(0)];
    py::object reference_files = result[py::int_(1)];
    py::dict extra;
    extra["reference_files"] = reference_files;
    return py::make_tuple(answer, extra);
}

py::object method(const std::string &qualname, py::object sig,
                  std::function<py::object(const py::object &, py::args, py::kwargs)> impl) {
    return chat::make_function(
        MODULE, qualname, [sig, impl](py::args args, py::kwargs kwargs) { return impl(sig, args, kwargs); },
        nullptr, sig);
}

py::object predict_method(const std::string &cls, const char *mode, py::object str_t, py::object result_t) {
    py::object sig = chat::make_signature(
        {{"self"}, {"question", "POSITIONAL_OR_KEYWORD", std::nullopt, str_t, true}}, result_t);
    return method(cls + ".predict", sig, [mode](const py::object &s, py::args args, py::kwargs kwargs) {
        return predict(s, mode, args, kwargs);
    });
}

}  // namespace

PYBIND11_MODULE(brightreply, m) {
    py::options opts;
    opts.disable_function_signatures();
    M.bind(m);
    py::object typing = py::module_::import("typing");
    m.attr("Dict") = typing.attr("Dict");
    m.attr("Tuple") = typing.attr("Tuple");
    m.attr("BrightReply") = py::module_::import("chat.ask_codebase.chains.brightreply").attr("BrightReply");
    m.attr("DFSMode") = py::module_::import("chat.ask_codebase.tools.deepdelve").attr("DFSMode");
    m.attr("EvaluableQA") = py::module_::import("chat.evaluation.qa.evaluable.base").attr("EvaluableQA");

    py::object builtins = py::module_::import("builtins");
    py::object str_t = builtins.attr("str");
    py::object tuple_t = m.attr("Tuple");
    py::object result_t = tuple_t[py::make_tuple(str_t, m.attr("Dict"))];
    const std::string base = "EvaluableBrightReply";

    py::dict ns;
    ns["__init__"] = method(base + ".__init__", chat::make_signature({{"self"}}), init);
    ns["set_repo_dir"] = method(
        base + ".set_repo_dir",
        chat::make_signature({{"self"}, {"repo_dir", "POSITIONAL_OR_KEYWORD", std::nullopt, str_t, true}}),
        set_repo_dir);
    ns["qa"] = builtins.attr("property")(method(base + ".qa", chat::make_signature({{"self"}}), qa));
    ns["predict"] = predict_method(base, nullptr, str_t, result_t);
    py::object subject = chat::make_class(MODULE, base, py::make_tuple(m.attr("EvaluableQA")), ns);
    m.attr("EvaluableBrightReply") = subject;

    const std::pair<const char *, const char *> limited[] = {
        {"BrightReplyFileModeLimitedResource", "File"},
        {"BrightReplyTokenModeLimitedResource", "Token"},
        {"BrightReplyMixedModeLimitedResource", "Mixed"},
    };
    for (const auto &[name, mode] : limited) {
        py::dict sub_ns;
        sub_ns["predict"] = predict_method(name, mode, str_t, result_t);
        m.attr(name) = chat::make_class(MODULE, name, py::make_tuple(subject), sub_ns);
    }
}
