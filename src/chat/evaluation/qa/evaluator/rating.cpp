// Evaluator that scores an answer 0-10 against the case's reference answer.
#include "function.hpp"

namespace T = chat::types;

namespace {

chat::ModuleRef M;

py::object Rating_evaluate(py::object /*self*/, py::object prediction, py::object qa_case) {
    py::object reference = qa_case.attr("reference_answer");
    // The score comes first and the reason second, each passed to EvalResult in that order.
    auto judged = chat::unpack_exact(M.attr("scorecall")(prediction, reference), 2);
    return M.attr("EvalResult")(judged[0], judged[1]);
}

}  // namespace

PYBIND11_MODULE(rating, m) {
    M.bind(m, {},
           {{"chat.evaluation.qa.evaluator.llm_helper.scorecall", {"scorecall"}},
            {"chat.evaluation.qa.inquirybank", {"QACase"}},
            {"chat.evaluation.qa.evaluator.base", {"Evaluator", "EvalResult"}}});

    py::dict ns;
    ns["description"] = py::str("Score the answer based on the reference answer (0-10)");
    // Evaluator is the only base, and the description lives in the class namespace; evaluate is
    // attached once the class exists.
    py::object rating =
        chat::make_class(chat::module_name(m), "Rating", py::make_tuple(m.attr("Evaluator")), ns);
    // No result type is given here, so the method declares none.
    chat::def_method(rating, "evaluate", &Rating_evaluate,
                     {chat::arg("prediction", T::str()).exact(), chat::arg("case", m.attr("QACase"))});
    m.attr("Rating") = rating;
}
