// Baseline subjects: the same answer to every question, with no model and no
// repository, as a floor for the scores of the real subjects.
#include "function.hpp"

namespace T = chat::types;

namespace {

py::object fixed_answer(const char *answer, py::handle question) {
    chat::check_str(question, "question");
    // A new map each time: callers may change the one they get.
    return py::make_tuple(py::str(answer), py::dict());
}

py::object YesWoman_predict(py::object /*self*/, py::object question) {
    return fixed_answer("Yes", question);
}

py::object NoWoman_predict(py::object /*self*/, py::object question) {
    return fixed_answer("No", question);
}

using Predict = py::object (*)(py::object, py::object);

}  // namespace

PYBIND11_MODULE(affirmdeny, m) {
    const std::string mod = chat::module_name(m);
    chat::bind_names(m, "typing", {"Dict", "Tuple"});
    chat::bind_names(m, "chat.evaluation.qa.evaluable.base", {"EvaluableQA"});

    const struct {
        const char *name;
        const char *doc;
        Predict predict;
    } subjects[] = {
        {"YesWoman", "\n    Always return YES to any question\n    ", &YesWoman_predict},
        {"NoWoman", "\n    Always return No to any question\n    ", &NoWoman_predict},
    };
    for (const auto &s : subjects) {
        py::dict ns;
        // In the class body, so the base's abstract predict counts as overridden.
        ns["predict"] = chat::method(mod, std::string(s.name) + ".predict", s.predict,
                                     {chat::arg("question", T::str())}, T::Tuple({T::str(), m.attr("Dict")}));
        m.attr(s.name) = chat::make_class(mod, s.name, py::make_tuple(m.attr("EvaluableQA")), ns, s.doc);
    }
}
