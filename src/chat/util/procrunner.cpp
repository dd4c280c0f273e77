// Runs external programs: a Command binds an executable and an environment
// once and can be called any number of times with arguments.
#include "function.hpp"
#include "runprogram.hpp"

namespace T = chat::types;

namespace {

chat::ModuleRef M;

const char *CALL_DOC = "\n        Execute shell command and catch exceptions.\n        Returns:\n"
                       "            None, if a CalledProcessError encountered\n"
                       "            stdout, a string output from stdout\n        ";

void Command___init__(py::object self, py::object path, py::object env) {
    py::setattr(self, "_path", path);
    py::setattr(self, "_env", M.attr("os").attr("environ").attr("copy")());
    if (chat::truthy(env)) self.attr("_env").attr("update")(env);
}

py::object Command___call__(py::object self, py::object args, py::object timeout) {
    py::list argv;
    argv.append(self.attr("_path"));
    for (auto a : args) argv.append(a);
    return chat::run_program(M.attr("subprocess"), M.attr("_logger"), argv, self.attr("_env"), timeout);
}

}  // namespace

PYBIND11_MODULE(procrunner, m) {
    M.bind(m, {"os", "subprocess", "logging"});
    const std::string mod = chat::module_name(m);
    m.attr("_logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));

    // A plain class, as a class statement makes it: no native base, and the
    // two attributes live in each instance's __dict__.
    py::object cls = chat::make_class(mod, "Command", py::make_tuple(chat::import("builtins:object")));
    chat::def_method(cls, "__init__", &Command___init__,
                     {chat::arg("path", T::str()).exact(),
                      chat::arg("env", T::Optional(T::Dict(T::str(), T::str())), py::none()).exact()});
    // Stands in for a def: a wrong call fails with a def's message.
    chat::def_method(cls, "__call__", &Command___call__,
                     {chat::var_positional("args", T::str()),
                      chat::kwonly("timeout", T::Optional(T::int_()), py::none()).exact()},
                     py::object(), CALL_DOC, {.interpreter_errors = true});
    m.attr("Command") = cls;
}
