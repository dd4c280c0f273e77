// The `markdown` command: renders a JSON evaluation report as Markdown.
#include "function.hpp"

namespace T = chat::types;

namespace {

chat::ModuleRef M;

void markdown(py::object json_path, py::object output) {
    py::object click = M.attr("click");
    py::object report = M.attr("Report").attr("load_json")(json_path);
    click.attr("secho")(chat::join_text({py::str("Load json report: "), json_path}), py::arg("fg") = "blue");
    py::object text = report.attr("to_markdown")();
    click.attr("secho")("Report in Markdown:", py::arg("fg") = "blue");
    // Not click.echo: it drops escape sequences when stdout is no terminal, and
    // the text goes out as it is; flushed to stay in order with the lines around.
    M.used("builtins").attr("print")(text, py::arg("flush") = true);
    if (output.is_none() || py::len(output) == 0) return;
    chat::with_closing(M.used("builtins").attr("open")(output, "w"),
                       [&](py::object file) { file.attr("write")(text); });
    click.attr("secho")(chat::join_text({py::str("Saved markdown file: "), output}), py::arg("fg") = "green");
}

}  // namespace

PYBIND11_MODULE(markdown, m) {
    M.bind(m, {"click"}, {{"chat.evaluation.qa.report", {"Report"}}});
    M.uses({"builtins"});

    const char *help = "Generate a markdown report from the json report in JSON_PATH.";
    py::object click = m.attr("click");
    py::object fn =
        chat::function({.module = chat::module_name(m),
                        .qualname = "markdown",
                        .params = {chat::arg("json_path", T::str()).exact(),
                                   chat::arg("output", T::str()).exact(T::Optional(T::str()))},
                        .doc = help},
                       &markdown);
    fn = click.attr("option")("-o", "--output", py::arg("type") = click.attr("Path")(),
                              py::arg("help") = "Output path.")(fn);
    fn = click.attr("argument")("json_path",
                                py::arg("type") = click.attr("Path")(py::arg("exists") = true))(fn);
    m.attr("markdown") = click.attr("command")("markdown", py::arg("help") = help)(fn);
}
