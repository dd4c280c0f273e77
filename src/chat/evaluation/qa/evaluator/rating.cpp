// Evaluator that scores an answer 0-10 against the case's reference answer.
#include "function.hpp"

namespace T = chat::types;

namespace {

chat::ModuleRef M;

py::object Rating_evaluate(py::object /*self*/, py::object prediction, py::object qa_case) {
    chat::check_str(prediction, "prediction");
    py::object reference = qa_case.attr("reference_answer");
    auto judged = chat::unpack_exact(M.attr("scorecall")(prediction, reference), 2);
    return M.attr("EvalResult")(judged[0], judged[1]);
}

}  // namespace

PYBIND11_MODULE(rating, m) {
    M.bind(m, {},
           {{"chat.evaluation.qa.evaluator.llm_helper.scorecall", {"scorecall"}},
            {"chat.evaluation.qa.inquirybank", {"QACase"}},
            {"chat.evaluation.qa.evaluator.base", {"Evaluator", "EvalResult"}}});
    const std::string mod = chat::module_name(m);

    py::dict ns;
    ns["description"] = py::str("Score the answer based on the reference answer (0-10)");
    // In the class body, so the base's abstract evaluate counts as overridden.
    ns["evaluate"] = chat::method(mod, "Rating.evaluate", &Rating_evaluate,
                                  {chat::arg("prediction", T::str()), chat::arg("case", m.attr("QACase"))});
    m.attr("Rating") = chat::make_class(mod, "Rating", py::make_tuple(m.attr("Evaluator")), ns);
}
