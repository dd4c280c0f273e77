// The interface that question-answering chains of outside callers implement.
#include "function.hpp"

namespace T = chat::types;

namespace {

chat::ModuleRef M;

// Implementations may call up to it; it only insists on a text question,
// which the declaration checks.
void InquiryRoot_run(py::object /*self*/, py::object /*question*/) {}

}  // namespace

PYBIND11_MODULE(InquiryRoot, m) {
    M.bind(m, {}, {{"abc", {"ABC", "abstractmethod"}}, {"typing", {"Any"}}});
    const std::string mod = chat::module_name(m);

    py::object root =
        chat::make_class(mod, "InquiryRoot", py::make_tuple(m.attr("ABC")), {}, "Question answering interface");
    chat::def_method(root, "run", &InquiryRoot_run, {chat::arg("question", T::str()).exact()}, m.attr("Any"),
                     "Return the answer and the related documents/contexts", {.is_abstract = true});
    m.attr("InquiryRoot") = root;
}
