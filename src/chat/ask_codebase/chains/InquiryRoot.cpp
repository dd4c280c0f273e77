// The interface that question-answering chains of outside callers implement.
#include "callargs.hpp"
#include "chatcommon.hpp"

namespace {
const char *const MODULE = "chat.ask_codebase.chains.InquiryRoot";
}

PYBIND11_MODULE(InquiryRoot, m) {
    py::options opts;
    opts.disable_function_signatures();

    m.attr("ABC") = chat::import("abc:ABC");
    m.attr("abstractmethod") = chat::import("abc:abstractmethod");
    m.attr("Any") = chat::import("typing:Any");

    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    chat::Param question{"question"};
    question.annotation = str_type;
    question.annotated = true;
    py::object sig = chat::make_signature({{"self"}, question}, m.attr("Any"));
    // Implementations may call up to it; it only insists on a text question.
    py::object run = chat::make_function(
        MODULE, "InquiryRoot.run",
        [sig](py::args args, py::kwargs kwargs) -> py::object {
            py::dict bound = chat::bind_call(sig, args, kwargs);
            chat::check_str(bound["question"], "question");
            return py::none();
        },
        "Return the answer and the related documents/contexts", sig, /*is_abstract=*/true);

    py::dict ns;
    ns["run"] = run;
    m.attr("InquiryRoot") =
        chat::make_class(MODULE, "InquiryRoot", py::make_tuple(m.attr("ABC")), ns, "Question answering interface");
}
