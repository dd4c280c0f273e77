// Runs external programs: a Command binds an executable and an environment
// once and can be called any number of times with arguments.
#include "chatcommon.hpp"

namespace {

chat::ModuleRef M;

const char *CALL_DOC =
    "\n        Execute shell command and catch exceptions.\n        Returns:\n"
    "            None, if a CalledProcessError encountered\n"
    "            stdout, a string output from stdout\n        ";

struct Command {
    py::object path;
    py::dict env;
};

Command make_command(py::object path, py::object env) {
    chat::check_str(path, "path");
    chat::check_dict(env, "env", /*allow_none=*/true);
    Command c;
    c.path = path;
    c.env = M.attr("os").attr("environ").attr("copy")();
    if (!env.is_none() && py::len(env) > 0) c.env.attr("update")(env);
    return c;
}

py::object call_command(const Command &self, py::args args, py::kwargs kwargs) {
    py::object timeout = chat::pop_kw(kwargs, "timeout");
    chat::refuse_extra_kwargs(kwargs, "__call__");
    chat::check_int(timeout, "timeout", /*allow_none=*/true);

    py::list argv;
    argv.append(self.path);
    for (auto a : args) argv.append(a);

    py::object subprocess = M.attr("subprocess");
    py::object result;
    try {
        result = subprocess.attr("run")(argv, py::arg("capture_output") = true,
                                        py::arg("env") = self.env, py::arg("timeout") = timeout,
                                        py::arg("check") = true);
    } catch (py::error_already_set &e) {
        if (!e.matches(subprocess.attr("CalledProcessError"))) throw;
        py::object err = e.value();
        py::object logger = M.attr("_logger");
        logger.attr("error")(err);
        // Standard error is diagnostics only: undecodable bytes must not turn a
        // handled failure into a crash.
        py::object stderr_bytes = err.attr("stderr");
        py::object text = stderr_bytes.is_none()
                              ? py::object(py::str(""))
                              : stderr_bytes.attr("decode")("utf-8", "replace");
        logger.attr("error")(text);
        return py::none();
    }
    return result.attr("stdout").attr("decode")("utf-8");
}

}  // namespace

PYBIND11_MODULE(procrunner, m) {
    py::options opts;
    opts.disable_function_signatures();
    M.bind(m);
    m.attr("os") = py::module_::import("os");
    m.attr("subprocess") = py::module_::import("subprocess");
    m.attr("logging") = py::module_::import("logging");
    m.attr("_logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));

    py::class_<Command>(m, "Command", py::dynamic_attr())
        .def(py::init(&make_command), py::arg("path"), py::arg("env") = py::none())
        .def_property_readonly("_path", [](const Command &c) { return c.path; })
        .def_property_readonly("_env", [](const Command &c) { return c.env; })
        .def("__call__", &call_command, CALL_DOC);
}
