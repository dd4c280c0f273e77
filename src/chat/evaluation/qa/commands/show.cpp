// The `show` command: lists the evaluators, subjects and test sets that an
// evaluation can be made of.
#include "function.hpp"

namespace {

chat::ModuleRef M;

void heading(const char *text) {
    M.attr("click").attr("secho")(text, py::arg("fg") = "blue");
}

// Listings go out as they are (click.echo would drop escape sequences when
// stdout is no terminal); flushed so they stay in order with the headings.
void print_text(py::object text) {
    M.used("builtins").attr("print")(text, py::arg("flush") = true);
}

void print_names(py::object items) {
    py::list lines;
    for (auto item : items) lines.append(chat::join_text({py::str("- "), item}));
    print_text(py::str("\n").attr("join")(lines));
}

void show() {
    heading("\n# Available evaluators:");
    print_names(M.attr("get_evaluators")());
    heading("\n# Evaluable subjects:");
    print_names(M.attr("get_evaluables")());
    heading("\n# Available test sets:");
    py::list entries;
    for (auto info : M.attr("get_test_set_infos")())
        entries.append(chat::join_text({py::str("- "), info.attr("filename"), py::str(":\n    "),
                                        info.attr("desciption"), py::str("\n")}));
    print_text(py::str("\n").attr("join")(entries));
}

}  // namespace

PYBIND11_MODULE(show, m) {
    M.bind(m, {"click"},
           {{"chat.evaluation.qa.util", {"get_evaluables", "get_evaluators", "get_test_set_infos"}}});
    M.uses({"builtins"});

    const char *help = "Show available evaluators and evaluable subjects.";
    py::object fn = chat::function({.module = chat::module_name(m), .qualname = "show", .doc = help}, &show);
    m.attr("show") = m.attr("click").attr("command")("show", py::arg("help") = help)(fn);
}
