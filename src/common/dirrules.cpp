/*
 * Maps a path text to the one rule set that may ignore it. rule_dir turns a rule prefix into
 * "/"-joined components through the caller's path class. rest_below strips such a directory from a
 * relative path text by comparing the raw string data in place. matches hands the remainder to the
 * rule set's match_file. For text holding lone surrogates, it first swaps in a copy of a pathspec
 * rule set rebuilt on the "simple" backend, built on first need and kept in the caller's any_text
 * slot when one is given.
 */
#include "dirrules.hpp"

#include <cstring>

namespace chat::dirrules {

namespace {

// Attribute and method names used on every call, created once rather than per lookup.
const InternedName k_parts{"parts"}, k_patterns{"patterns"}, k_match_file{"match_file"};

// Lone surrogates are the escapes of bytes that the file-system encoding
// cannot decode: such text has no UTF-8 form.
bool has_surrogates(PyObject *t) {
    // A one-byte string holds only code points below 256, so it can hold no surrogate and needs no
    // scan.
    if (PyUnicode_KIND(t) == PyUnicode_1BYTE_KIND) return false;
    const int kind = PyUnicode_KIND(t);
    const void *data = PyUnicode_DATA(t);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(t); i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

py::object any_text_ruleset(py::handle ruleset) {
    PyTypeObject *t = Py_TYPE(ruleset.ptr());
    // Only pathspec's own two classes are rebuilt; any other rule set is handed back unchanged and
    // matches every text itself.
    if (t != reinterpret_cast<PyTypeObject *>(import("pathspec:GitIgnoreSpec").ptr()) &&
        t != reinterpret_cast<PyTypeObject *>(import("pathspec:PathSpec").ptr()))
        return py::reinterpret_borrow<py::object>(ruleset);
    // The same class is called again with the same patterns and backend "simple", so the copy
    // keeps the original's matching rules.
    return py::handle(reinterpret_cast<PyObject *>(t))(ruleset.attr(k_patterns), py::arg("backend") = "simple");
}

}  // namespace

std::optional<py::str> rule_dir(const py::str &prefix, py::handle path_class) {
    if (prefix.equal(py::str("."))) return py::str("");
    // The root prefix "." is handled above because its parts would be empty; any other prefix is
    // parsed by the caller's path class, whose component split decides the result.
    py::tuple parts = path_class(prefix + py::str("/")).attr(k_parts);
    const Py_ssize_t n = PyTuple_GET_SIZE(parts.ptr());
    if (n > 0) {
        PyObject *first = PyTuple_GET_ITEM(parts.ptr(), 0);
        // An absolute parse starts with a root part beginning with "/", and no relative path can
        // lie below it.
        if (PyUnicode_GET_LENGTH(first) > 0 && PyUnicode_READ_CHAR(first, 0) == '/') return std::nullopt;
    }
    PyObject *joined = PyUnicode_Join(py::str("/").ptr(), parts.ptr());
    if (!joined) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(joined);
}

std::optional<py::str> rest_below(py::handle dir, py::handle rel) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(dir.ptr()), m = PyUnicode_GET_LENGTH(rel.ptr());
    // The root "" contains every relative path: "" itself is the root (".") and anything else is
    // already the text below it.
    if (n == 0) return m == 0 ? py::str(".") : py::reinterpret_borrow<py::str>(rel);
    if (m < n) return std::nullopt;
    // Asked of every rule directory for every path: compared in place.
    const int kd = PyUnicode_KIND(dir.ptr()), kr = PyUnicode_KIND(rel.ptr());
    const void *d = PyUnicode_DATA(dir.ptr()), *r = PyUnicode_DATA(rel.ptr());
    if (kd == kr) {
        // Both strings have the same code-unit width, so comparing n units of kd bytes each
        // decides equality of the first n characters.
        if (std::memcmp(d, r, static_cast<size_t>(n) * static_cast<size_t>(kd)) != 0) return std::nullopt;
    } else {
        // The widths differ, so the characters are read and compared one by one.
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyUnicode_READ(kd, d, i) != PyUnicode_READ(kr, r, i)) return std::nullopt;
    }
    if (m == n) return py::str(".");
    // A shared prefix must end at a component boundary. For dir "a", rel "ab/c" fails because
    // index 1 is 'b', while rel "a/c" gives "c".
    if (PyUnicode_READ_CHAR(rel.ptr(), n) != '/') return std::nullopt;
    return substr(rel, n + 1, m);
}

bool matches(py::handle ruleset, py::object *any_text, py::handle rest) {
    py::object fallback;
    if (has_surrogates(rest.ptr())) {
        // Without a caller slot, the fallback lives only in this call and is rebuilt each time.
        if (!any_text) any_text = &fallback;
        if (!*any_text) *any_text = any_text_ruleset(ruleset);
        ruleset = *any_text;
    }
    // Slot 0 stays free so that PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee use it. The two
    // arguments are the rule set as self and the text.
    PyObject *call[] = {nullptr, ruleset.ptr(), rest.ptr()};
    PyObject *hit = PyObject_VectorcallMethod(k_match_file.ptr(), call + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                              nullptr);
    if (!hit) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(hit));
}

}  // namespace chat::dirrules
