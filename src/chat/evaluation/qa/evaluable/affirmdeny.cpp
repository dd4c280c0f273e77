// Baseline subjects: the same answer to every question, with no model and no
// repository, as a floor for the scores of the real subjects.
#include "callargs.hpp"

namespace {

const char *MODULE = "chat.evaluation.qa.evaluable.affirmdeny";

py::object make_subject(py::module_ m, const char *name, const char *doc, const char *answer) {
    py::object str_t = py::module_::import("builtins").attr("str");
    py::object tuple_t = m.attr("Tuple");
    py::object result_t = tuple_t[py::make_tuple(str_t, m.attr("Dict"))];
    py::object sig = chat::make_signature(
        {{"self"}, {"question", "POSITIONAL_OR_KEYWORD", std::nullopt, str_t, true}}, result_t);
    std::string answer_text(answer);
    py::object predict = chat::make_function(
        MODULE, std::string(name) + ".predict",
        [sig, answer_text](py::args args, py::kwargs kwargs) -> py::object {
            py::dict a = chat::bind_call(sig, args, kwargs);
            chat::check_str(a["question"], "question");
            return py::make_tuple(py::str(answer_text), py::dict());
        },
        nullptr, sig);
    py::dict ns;
    ns["predict"] = predict;
    return chat::make_class(MODULE, name, py::make_tuple(m.attr("EvaluableQA")), ns, doc);
}

}  // namespace

PYBIND11_MODULE(affirmdeny, m) {
    py::options opts;
    opts.disable_function_signatures();
    py::object typing = py::module_::import("typing");
    m.attr("Dict") = typing.attr("Dict");
    m.attr("Tuple") = typing.attr("Tuple");
    m.attr("EvaluableQA") = py::module_::import("chat.evaluation.qa.evaluable.base").attr("EvaluableQA");

    m.attr("YesWoman") = make_subject(m, "YesWoman", "\n    Always return YES to any question\n    ", "Yes");
    m.attr("NoWoman") = make_subject(m, "NoWoman", "\n    Always return No to any question\n    ", "No");
}
