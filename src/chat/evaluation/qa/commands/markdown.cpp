// The `markdown` command: renders a JSON evaluation report as Markdown.
#include "chatcommon.hpp"
#include "clicommand.hpp"

namespace {

chat::ModuleRef M;

void markdown(py::object json_path, py::object output) {
    chat::check_str(json_path, "json_path");
    chat::check_str(output, "output", true);
    py::object click = M.attr("click");
    py::object report = M.attr("Report").attr("load_json")(json_path);
    click.attr("secho")(py::str("Load json report: ") + json_path, py::arg("fg") = "blue");
    py::object text = report.attr("to_markdown")();
    click.attr("secho")("Report in Markdown:", py::arg("fg") = "blue");
    // Not click.echo: it drops escape sequences when stdout is no terminal, and
    // the text goes out as it is; flushed to stay in order with the lines around.
    py::module_::import("builtins").attr("print")(text, py::arg("flush") = true);
    if (output.is_none() || py::len(output) == 0) return;
    chat::with_closing(py::module_::import("builtins").attr("open")(output, "w"),
                       [&](py::object file) { file.attr("write")(text); });
    click.attr("secho")(py::str("Saved markdown file: ") + output, py::arg("fg") = "green");
}

}  // namespace

PYBIND11_MODULE(markdown, m) {
    py::options opts;
    opts.disable_function_signatures();
    M.bind(m);
    m.attr("click") = py::module_::import("click");
    m.attr("Report") = chat::import("chat.evaluation.qa.report:Report");

    const char *help = "Generate a markdown report from the json report in JSON_PATH.";
    py::object click = m.attr("click");
    py::object fn = chat::click_callback(
        m.attr("__name__").cast<std::string>(), "markdown",
        {chat::annotated_param("json_path", "str"), chat::annotated_param("output", "str")},
        [](py::dict &a) { markdown(a["json_path"], a["output"]); }, help);
    fn = click.attr("option")("-o", "--output", py::arg("type") = click.attr("Path")(),
                              py::arg("help") = "Output path.")(fn);
    fn = click.attr("argument")("json_path", py::arg("type") = click.attr("Path")(py::arg("exists") = true))(fn);
    m.attr("markdown") = click.attr("command")("markdown", py::arg("help") = help)(fn);
}
