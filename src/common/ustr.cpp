/*
 * Slices Python str objects by code point and strips whitespace from their ends, raising the
 * interpreter's pending error when a substring cannot be built.
 */
#include "ustr.hpp"

namespace chat {

py::str substr(py::handle s, Py_ssize_t start, Py_ssize_t end) {
    PyObject *r = PyUnicode_Substring(s.ptr(), start, end);
    // A null result means the interpreter has set an error; otherwise the new reference is stolen.
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

py::str strip_ws(py::handle s) {
    UView v(s);
    Py_ssize_t b = 0, e = v.len;
    while (b < e && Py_UNICODE_ISSPACE(v[b])) ++b;
    while (e > b && Py_UNICODE_ISSPACE(v[e - 1])) --e;
    // With nothing to strip, the same object is returned under a new reference; for "  ab " the
    // cut is 2 to 4.
    if (b == 0 && e == v.len) return py::reinterpret_borrow<py::str>(s);
    return substr(s, b, e);
}

}  // namespace chat
