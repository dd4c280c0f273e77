// Binding a call's arguments through the signature's own binding
// (inspect.Signature.bind), so native functions with an introspectable
// signature refuse a wrong argument count or an unknown keyword with
// inspect's TypeError.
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
