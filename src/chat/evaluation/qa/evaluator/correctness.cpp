// Evaluator that asks the judge whether the answer holds the meaning of the
// case's reference answer.
#include "callargs.hpp"

namespace {

chat::ModuleRef M;
const char *MODULE = "chat.evaluation.qa.evaluator.correctness";

py::object evaluate(const py::object &sig, py::args args, py::kwargs kwargs) {
    py::dict a = chat::bind_call(sig, args, kwargs);
    py::object prediction = a["prediction"];
    chat::check_str(prediction, "prediction");
    py::object reference = py::object(a["case"]).attr("reference_answer");
    // The prediction is the containing text: an answer may say more than the
    // reference, but must not miss its meaning.
    auto judged = chat::unpack_exact(
        M.attr("duelverdict")("Does TEXT1 contain the meaning of TEXT2?", prediction, reference), 2);
    return M.attr("EvalResult")(judged[0], judged[1]);
}

}  // namespace

PYBIND11_MODULE(correctness, m) {
    py::options opts;
    opts.disable_function_signatures();
    M.bind(m);
    m.attr("duelverdict") =
        py::module_::import("chat.evaluation.qa.evaluator.llm_helper.duelverdict").attr("duelverdict");
    m.attr("QACase") = py::module_::import("chat.evaluation.qa.inquirybank").attr("QACase");
    py::object base = py::module_::import("chat.evaluation.qa.evaluator.base");
    m.attr("Evaluator") = base.attr("Evaluator");
    m.attr("EvalResult") = base.attr("EvalResult");

    py::object sig = chat::make_signature(
        {{"self"},
         {"prediction", "POSITIONAL_OR_KEYWORD", std::nullopt, py::module_::import("builtins").attr("str"), true},
         {"case", "POSITIONAL_OR_KEYWORD", std::nullopt, m.attr("QACase"), true}},
        m.attr("EvalResult"));
    py::dict ns;
    ns["description"] = py::str("Evaluate if the answer to the question is correct");
    ns["evaluate"] = chat::make_function(
        MODULE, "Correctness.evaluate",
        [sig](py::args args, py::kwargs kwargs) { return evaluate(sig, args, kwargs); }, nullptr, sig);
    m.attr("Correctness") = chat::make_class(MODULE, "Correctness", py::make_tuple(m.attr("Evaluator")), ns);
}
