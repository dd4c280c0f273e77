// The `resume` command: continues an evaluation from the JSON report of an
// earlier, interrupted or failed run.
#include "function.hpp"

namespace T = chat::types;

namespace {

chat::ModuleRef M;

// Resumes the report at json_path and writes the continued run to out_path; then
// exit_if_interrupted receives Report, click and that same path.
void resume(py::object json_path, py::object output, py::object verbose) {
    // An empty output string counts as absent, so `-o ""` overwrites the input report just as
    // leaving the option out does.
    py::object out_path = (!output.is_none() && py::len(output) > 0) ? output : json_path;
    // Evaluation.resume notes the report's identity as it reads it; run raises RuntimeError if
    // another run has written that same report in between.
    py::object evaluation = M.attr("Evaluation").attr("resume")(json_path);
    evaluation.attr("run")(py::arg("json_path") = out_path, py::arg("verbose") = verbose);
    chat::exit_if_interrupted(M.attr("Report"), M.attr("click"), out_path);
}

}  // namespace

PYBIND11_MODULE(resume, m) {
    M.bind(m, {"click"},
           {{"chat.evaluation.qa.evaluation", {"Evaluation"}}, {"chat.evaluation.qa.report", {"Report"}}});

    const char *help = "Resume an evaluation from the json report in JSON_PATH.";
    py::object click = m.attr("click");
    py::object fn =
        chat::function({.module = chat::module_name(m),
                        .qualname = "resume",
                        .params = {chat::arg("json_path", T::str()).exact(),
                                   chat::arg("output", T::str()).exact(T::Optional(T::str())),
                                   chat::arg("verbose", T::bool_())},
                        .doc = help},
                       &resume);
    fn = click.attr("option")("-v", "--verbose", py::arg("is_flag") = true, py::arg("default") = false,
                              py::arg("help") = "Verbose mode.")(fn);
    fn = click.attr("option")(
        "-o", "--output", py::arg("type") = click.attr("Path")(),
        py::arg("help") = "Output to a new json file if specified. Otherwise, overwrite the input file.")(fn);
    // exists=True has click refuse a missing report before resume is called.
    fn = click.attr("argument")("json_path",
                                py::arg("type") = click.attr("Path")(py::arg("exists") = true))(fn);
    // The command is registered under the name "resume" and exported as the module's resume
    // attribute.
    m.attr("resume") = click.attr("command")("resume", py::arg("help") = help)(fn);
}
