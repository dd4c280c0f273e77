// Baseline subjects: the same answer to every question, with no model and no
// repository, as a floor for the scores of the real subjects.
#include "function.hpp"

namespace T = chat::types;

namespace {

chat::ModuleRef M;

py::object fixed_answer(const char *answer) {
    // A new map each time: callers may change the one they get.
    return py::make_tuple(py::str(answer), py::dict());
}

py::object YesWoman_predict(py::object /*self*/, py::object /*question*/) {
    return fixed_answer("Yes");
}

py::object NoWoman_predict(py::object /*self*/, py::object /*question*/) {
    return fixed_answer("No");
}

using Predict = py::object (*)(py::object, py::object);

}  // namespace

PYBIND11_MODULE(affirmdeny, m) {
    M.bind(m, {}, {{"typing", {"Dict", "Tuple"}}, {"chat.evaluation.qa.evaluable.base", {"EvaluableQA"}}});
    const std::string mod = chat::module_name(m);

    const struct {
        const char *name;
        const char *doc;
        Predict predict;
    } subjects[] = {
        {"YesWoman", "\n    Always return YES to any question\n    ", &YesWoman_predict},
        {"NoWoman", "\n    Always return No to any question\n    ", &NoWoman_predict},
    };
    for (const auto &s : subjects) {
        py::object cls =
            chat::make_class(mod, s.name, py::make_tuple(m.attr("EvaluableQA")), py::dict(), s.doc);
        chat::def_method(cls, "predict", s.predict, {chat::arg("question", T::str()).exact()},
                         T::Tuple({T::str(), m.attr("Dict")}));
        m.attr(s.name) = cls;
    }
}
