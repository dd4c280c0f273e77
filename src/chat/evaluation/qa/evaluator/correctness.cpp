// Evaluator that asks the judge whether the answer holds the meaning of the
// case's reference answer.
#include "function.hpp"

namespace T = chat::types;

namespace {

chat::ModuleRef M;

py::object Correctness_evaluate(py::object /*self*/, py::object prediction, py::object qa_case) {
    py::object reference = qa_case.attr("reference_answer");
    // The prediction is the containing text: an answer may say more than the
    // reference, but must not miss its meaning.
    auto judged = chat::unpack_exact(
        M.attr("duelverdict")("Does TEXT1 contain the meaning of TEXT2?", prediction, reference), 2);
    return M.attr("EvalResult")(judged[0], judged[1]);
}

}  // namespace

PYBIND11_MODULE(correctness, m) {
    M.bind(m, {},
           {{"chat.evaluation.qa.evaluator.llm_helper.duelverdict", {"duelverdict"}},
            {"chat.evaluation.qa.inquirybank", {"QACase"}},
            {"chat.evaluation.qa.evaluator.base", {"Evaluator", "EvalResult"}}});

    py::dict ns;
    ns["description"] = py::str("Evaluate if the answer to the question is correct");
    py::object correctness =
        chat::make_class(chat::module_name(m), "Correctness", py::make_tuple(m.attr("Evaluator")), ns);
    chat::def_method(correctness, "evaluate", &Correctness_evaluate,
                     {chat::arg("prediction", T::str()).exact(), chat::arg("case", m.attr("QACase"))},
                     m.attr("EvalResult"));
    m.attr("Correctness") = correctness;
}
