// Subjects that answer through the BrightReply chain: one with the chain's
// own deep-search settings, and three that fix the continuation mode with a
// small depth and visit budget.
#include "function.hpp"

namespace T = chat::types;

namespace {

chat::ModuleRef M;

// Named EvaluableBrightReply.__init__ in Python.
void EvaluableBrightReply___init__(py::object self) {
    self.attr("_qa") = py::none();
    self.attr("_repo_dir") = py::none();
}

void EvaluableBrightReply_set_repo_dir(py::object self, py::object repo_dir) {
    self.attr("_repo_dir") = repo_dir;
}

py::object EvaluableBrightReply_qa(py::object self) {
    py::object chain = self.attr("_qa");
    if (chat::truthy(chain)) return chain;
    py::object repo_dir = self.attr("_repo_dir");
    if (!chat::truthy(repo_dir)) chat::raise_error(PyExc_ValueError, "repo_dir is not set");
    self.attr("_qa") = M.attr("BrightReply")(repo_dir);
    return self.attr("_qa");
}

// The chain's answer and the files it rests on, from the chain's result.
py::object answer_of(py::object result) {
    py::object answer = result[py::int_(0)];
    py::dict extra;
    extra["reference_files"] = result[py::int_(1)];
    return py::make_tuple(answer, extra);
}

py::object EvaluableBrightReply_predict(py::object self, py::object question) {
    py::object chain = self.attr("qa");
    return answer_of(chain.attr("run")(question, py::arg("verbose") = true));
}

// One continuation mode of the deep search (a DFSMode member name), with a
// small depth and visit budget.
py::object predict_limited(py::object self, py::object question, const char *mode) {
    py::object chain = self.attr("qa");
    return answer_of(chain.attr("run")(question, py::arg("dfs_mode") = M.attr("DFSMode").attr(mode),
                                       py::arg("dfs_depth") = 3, py::arg("dfs_max_visit") = 6,
                                       py::arg("verbose") = true));
}

py::object BrightReplyFileModeLimitedResource_predict(py::object self, py::object question) {
    return predict_limited(self, question, "File");
}

py::object BrightReplyTokenModeLimitedResource_predict(py::object self, py::object question) {
    return predict_limited(self, question, "Token");
}

py::object BrightReplyMixedModeLimitedResource_predict(py::object self, py::object question) {
    return predict_limited(self, question, "Mixed");
}

using Predict = py::object (*)(py::object, py::object);

}  // namespace

PYBIND11_MODULE(brightreply, m) {
    M.bind(m, {},
           {{"typing", {"Dict", "Tuple"}},
            {"chat.ask_codebase.chains.brightreply", {"BrightReply"}},
            {"chat.ask_codebase.tools.deepdelve", {"DFSMode"}},
            {"chat.evaluation.qa.evaluable.base", {"EvaluableQA"}}});
    const std::string mod = chat::module_name(m);

    auto predict = [&](py::handle cls, Predict impl) {
        chat::def_method(cls, "predict", impl, {chat::arg("question", T::str()).exact()},
                         T::Tuple({T::str(), m.attr("Dict")}));
    };

    py::object subject = chat::make_class(mod, "EvaluableBrightReply", py::make_tuple(m.attr("EvaluableQA")));
    chat::def_method(subject, "__init__", &EvaluableBrightReply___init__, {});
    // None is taken: a test set without a repository then fails only when a
    // prediction is asked for, not when the evaluation is built.
    chat::def_method(subject, "set_repo_dir", &EvaluableBrightReply_set_repo_dir,
                     {chat::arg("repo_dir", T::str()).exact(T::Optional(T::str()))});
    chat::def_property(subject, "qa", &EvaluableBrightReply_qa);
    predict(subject, &EvaluableBrightReply_predict);
    m.attr("EvaluableBrightReply") = subject;

    const std::pair<const char *, Predict> limited[] = {
        {"BrightReplyFileModeLimitedResource", &BrightReplyFileModeLimitedResource_predict},
        {"BrightReplyTokenModeLimitedResource", &BrightReplyTokenModeLimitedResource_predict},
        {"BrightReplyMixedModeLimitedResource", &BrightReplyMixedModeLimitedResource_predict},
    };
    for (const auto &[name, impl] : limited) {
        py::object cls = chat::make_class(mod, name, py::make_tuple(subject));
        predict(cls, impl);
        m.attr(name) = cls;
    }
}
