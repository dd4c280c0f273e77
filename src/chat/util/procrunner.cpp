// Runs external programs: a Command binds an executable and an environment
// once and can be called any number of times with arguments.
#include "fastbind.hpp"

namespace {

chat::ModuleRef M;

const char *CALL_DOC =
    "\n        Execute shell command and catch exceptions.\n        Returns:\n"
    "            None, if a CalledProcessError encountered\n"
    "            stdout, a string output from stdout\n        ";

py::object command_init(py::object self, py::object path, py::object env) {
    chat::check_str(path, "path");
    chat::check_dict(env, "env", /*allow_none=*/true);
    py::setattr(self, "_path", path);
    py::setattr(self, "_env", M.attr("os").attr("environ").attr("copy")());
    if (py::bool_(env)) self.attr("_env").attr("update")(env);
    return py::none();
}

// Bound as a method: args[0] is the Command, the rest are the program's.
py::object call_command(py::args args, py::kwargs kwargs) {
    if (args.size() == 0)
        throw py::type_error("Command.__call__() missing 1 required positional argument: 'self'");
    py::object self = args[0];
    py::object timeout = chat::pop_kw(kwargs, "timeout");
    chat::refuse_extra_kwargs(kwargs, "Command.__call__");
    chat::check_int(timeout, "timeout", /*allow_none=*/true);

    py::list argv;
    argv.append(self.attr("_path"));
    for (size_t i = 1; i < args.size(); ++i) argv.append(args[i]);

    py::object subprocess = M.attr("subprocess");
    py::object result;
    try {
        result = subprocess.attr("run")(argv, py::arg("capture_output") = true,
                                        py::arg("env") = self.attr("_env"), py::arg("timeout") = timeout,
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

    const std::string mod = m.attr("__name__").cast<std::string>();
    py::object str_t = py::reinterpret_borrow<py::object>((PyObject *)&PyUnicode_Type);
    py::object int_t = py::reinterpret_borrow<py::object>((PyObject *)&PyLong_Type);
    py::object opt = chat::typing_attr("Optional"), Dict = chat::typing_attr("Dict");
    py::object none = py::none();

    // A plain class, as a class statement makes it: no native base, and the
    // two attributes live in each instance's __dict__.
    py::object cls = chat::make_class(
        mod, "Command", py::make_tuple(py::reinterpret_borrow<py::object>((PyObject *)&PyBaseObject_Type)));
    // pybind11 treats a function named __init__ as a constructor of its own
    // classes, so both methods are plain function objects.
    py::setattr(cls, "__init__",
                chat::make_fast_function(
                    mod, "Command.__init__",
                    {chat::param("self"), chat::param("path", str_t),
                     chat::param("env", py::object(opt[Dict[py::make_tuple(str_t, str_t)]]), none)},
                    std::nullopt, nullptr,
                    [](chat::BoundArgs &a) -> py::object { return command_init(a[0], a[1], a[2]); }));
    chat::Param args_p = chat::param("args", str_t);
    args_p.kind = "VAR_POSITIONAL";
    chat::Param timeout_p = chat::param("timeout", py::object(opt[int_t]), none);
    timeout_p.kind = "KEYWORD_ONLY";
    py::setattr(cls, "__call__",
                chat::make_function(mod, "Command.__call__", call_command, CALL_DOC,
                                    chat::make_signature({chat::param("self"), args_p, timeout_p})));
    m.attr("Command") = cls;
}
