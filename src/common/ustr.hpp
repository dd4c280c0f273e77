// Code-point level helpers over Python text objects: they keep the
// interpreter's own notion of whitespace, so stripping and splitting here
// give what str.strip() and str.split() give.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace chat {

// str.strip() with no argument (Unicode whitespace at both ends).
py::str strip_ws(py::handle s);

// Code point access for exact str objects.
struct UView {
    int kind;
    const void *data;
    Py_ssize_t len;
    explicit UView(py::handle s)
        : kind(PyUnicode_KIND(s.ptr())), data(PyUnicode_DATA(s.ptr())),
          len(PyUnicode_GET_LENGTH(s.ptr())) {}
    Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
};

py::str substr(py::handle s, Py_ssize_t start, Py_ssize_t end);

}  // namespace chat
