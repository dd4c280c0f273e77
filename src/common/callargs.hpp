// Binding a call's arguments the way the interpreter binds them for a Python
// function, so native functions with an introspectable signature refuse a
// wrong argument count or an unknown keyword with the interpreter's own
// TypeError.
#pragma once

#include "chatcommon.hpp"

namespace chat {

// Arguments by parameter name, defaults filled in.
inline py::dict bind_call(py::handle signature, const py::args &args, const py::kwargs &kwargs) {
    py::object bound = signature.attr("bind")(*args, **kwargs);
    bound.attr("apply_defaults")();
    return py::dict(bound.attr("arguments"));
}

}  // namespace chat
