#include "dirrules.hpp"

namespace chat::dirrules {

namespace {

const InternedName k_parts{"parts"}, k_patterns{"patterns"}, k_match_file{"match_file"};

// Lone surrogates are the escapes of bytes that the file-system encoding
// cannot decode: such text has no UTF-8 form.
bool has_surrogates(PyObject *t) {
    if (PyUnicode_KIND(t) == PyUnicode_1BYTE_KIND) return false;
    const int kind = PyUnicode_KIND(t);
    const void *data = PyUnicode_DATA(t);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(t); i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

py::object any_text_ruleset(const py::object &ruleset) {
    PyTypeObject *t = Py_TYPE(ruleset.ptr());
    if (t != reinterpret_cast<PyTypeObject *>(import("pathspec:GitIgnoreSpec").ptr()) &&
        t != reinterpret_cast<PyTypeObject *>(import("pathspec:PathSpec").ptr()))
        return ruleset;
    return py::handle(reinterpret_cast<PyObject *>(t))(ruleset.attr(k_patterns), py::arg("backend") = "simple");
}

}  // namespace

std::optional<py::str> rule_dir(const py::str &prefix, py::handle path_class) {
    if (prefix.equal(py::str("."))) return py::str("");
    py::tuple parts = path_class(prefix + py::str("/")).attr(k_parts);
    const Py_ssize_t n = PyTuple_GET_SIZE(parts.ptr());
    if (n > 0) {
        PyObject *first = PyTuple_GET_ITEM(parts.ptr(), 0);
        if (PyUnicode_GET_LENGTH(first) > 0 && PyUnicode_READ_CHAR(first, 0) == '/') return std::nullopt;
    }
    PyObject *joined = PyUnicode_Join(py::str("/").ptr(), parts.ptr());
    if (!joined) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(joined);
}

std::optional<py::str> rest_below(const py::str &dir, const py::str &rel) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(dir.ptr()), m = PyUnicode_GET_LENGTH(rel.ptr());
    if (n == 0) return m == 0 ? py::str(".") : rel;
    if (m < n) return std::nullopt;
    Py_ssize_t same = PyUnicode_Tailmatch(rel.ptr(), dir.ptr(), 0, n, -1);
    if (same < 0) throw py::error_already_set();
    if (!same) return std::nullopt;
    if (m == n) return py::str(".");
    if (PyUnicode_READ_CHAR(rel.ptr(), n) != '/') return std::nullopt;
    return substr(rel, n + 1, m);
}

bool matches(const DirRules &rules, const py::str &rest) {
    const py::object *ruleset = &rules.ruleset;
    if (has_surrogates(rest.ptr())) {
        if (!rules.any_text) rules.any_text = any_text_ruleset(rules.ruleset);
        ruleset = &rules.any_text;
    }
    return truthy(ruleset->attr(k_match_file)(rest));
}

}  // namespace chat::dirrules
