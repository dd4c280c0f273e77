// Evaluator that scores an answer 0-10 against the case's reference answer.
#include "callargs.hpp"

namespace {

chat::ModuleRef M;
const char *MODULE = "chat.evaluation.qa.evaluator.rating";

py::object evaluate(const py::object &sig, py::args args, py::kwargs kwargs) {
    py::dict a = chat::bind_call(sig, args, kwargs);
    py::object prediction = a["prediction"];
    chat::check_str(prediction, "prediction");
    py::object reference = py::object(a["case"]).attr("reference_answer");
    auto judged = chat::unpack_exact(M.attr("scorecall")(prediction, reference), 2);
    return M.attr("EvalResult")(judged[0], judged[1]);
}

}  // namespace

PYBIND11_MODULE(rating, m) {
    py::options opts;
    opts.disable_function_signatures();
    M.bind(m);
    m.attr("scorecall") = py::module_::import("chat.evaluation.qa.evaluator.llm_helper.scorecall").attr("scorecall");
    m.attr("QACase") = py::module_::import("chat.evaluation.qa.inquirybank").attr("QACase");
    py::object base = py::module_::import("chat.evaluation.qa.evaluator.base");
    m.attr("Evaluator") = base.attr("Evaluator");
    m.attr("EvalResult") = base.attr("EvalResult");

    py::object sig = chat::make_signature(
        {{"self"},
         {"prediction", "POSITIONAL_OR_KEYWORD", std::nullopt, py::module_::import("builtins").attr("str"), true},
         {"case", "POSITIONAL_OR_KEYWORD", std::nullopt, m.attr("QACase"), true}});
    py::dict ns;
    ns["description"] = py::str("Score the answer based on the reference answer (0-10)");
    ns["evaluate"] = chat::make_function(
        MODULE, "Rating.evaluate", [sig](py::args args, py::kwargs kwargs) { return evaluate(sig, args, kwargs); },
        nullptr, sig);
    m.attr("Rating") = chat::make_class(MODULE, "Rating", py::make_tuple(m.attr("Evaluator")), ns);
}
