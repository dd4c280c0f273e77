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

// `a, b = value` with the interpreter's errors for a wrong count or a value
// that cannot be iterated.
inline std::vector<py::object> unpack_exact(py::handle value, size_t n) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            chat::raise_error(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name +
                                 " object");
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> out;
    for (;;) {
        PyObject *item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        if (out.size() == n) {
            Py_DECREF(item);
            chat::raise_error(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        }
        out.push_back(py::reinterpret_steal<py::object>(item));
    }
    if (out.size() < n) {
        chat::raise_error(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                              std::to_string(out.size()) + ")");
    }
    return out;
}

}  // namespace chat
