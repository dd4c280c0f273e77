// The function behind a click command, for native command modules: a
// function object that click's decorators can annotate (they keep their
// parameters on it) and that binds its arguments like a Python function.
#pragma once

#include <functional>

#include "callargs.hpp"
#include "chatcommon.hpp"
#include "function.hpp"

namespace chat {

inline py::object click_callback(const std::string &module, const std::string &name,
                                 const std::vector<Param> &params,
                                 std::function<void(py::dict &)> impl, const char *doc) {
    FunctionSpec spec{.module = module, .qualname = name, .doc = doc};
    std::vector<py::str> names;
    for (const auto &p : params) {
        spec.params.push_back(arg_of(p));
        names.emplace_back(p.name);
    }
    const size_t n = params.size();
    return make_native_function(std::move(spec), n, [n, names, impl](py::object *a) -> py::object {
        py::dict bound;
        for (size_t i = 0; i < n; ++i) bound[names[i]] = a[i];
        impl(bound);
        return py::none();
    });
}

// A parameter annotated with a builtin type, as in `name: str`.
inline Param annotated_param(const char *name, const char *builtin_type) {
    Param p;
    p.name = name;
    p.annotation = py::module_::import("builtins").attr(builtin_type);
    p.annotated = true;
    return p;
}

// An interrupted run returns normally and says so only in its report; the
// shell must see the interrupt too, so the command exits with status 130.
inline void exit_if_interrupted(py::handle report_cls, py::handle click, py::handle json_path) {
    py::object report = report_cls.attr("load_json")(json_path);
    if (py::str(report.attr("error_msg")).equal(py::str("KeyboardInterrupt")))
        raise_object(click.attr("exceptions").attr("Exit")(130));
}

}  // namespace chat
