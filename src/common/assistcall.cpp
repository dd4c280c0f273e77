/*
 * Small helpers for a single chat request: a prompt filled by str.format, a one-message user list,
 * the JSON response format, the first choice's text, and token counts. They also raise assertions
 * tied to the interpreter's optimize flag.
 */
#include "assistcall.hpp"

namespace chat::assist {

py::str fill_template(py::handle tmpl, const Values &values) {
    py::dict kw;
    // Each key becomes a Python str; a repeated key keeps only its last value.
    for (const auto &[k, v] : values) kw[py::str(k)] = v;
    return tmpl.attr("format")(**kw);
}

py::list user_message(py::handle prompt) {
    py::list messages;
    messages.append(py::dict(py::arg("role") = "user", py::arg("content") = prompt));
    return messages;
}

py::dict json_mode() {
    return py::dict(py::arg("type") = "json_object");
}

py::object reply_content(py::handle response) {
    return response.attr("choices")[py::int_(0)].attr("message").attr("content");
}

py::int_ count_tokens(py::handle encoding, py::handle text) {
    py::object tokens = encoding.attr("encode")(text, py::arg("disallowed_special") = py::tuple());
    return py::int_(py::len(tokens));
}

bool assertions_enabled() {
    py::object flags = py::module_::import("sys").attr("flags");
    // optimize is 0 without -O, 1 with -O and 2 with -OO; any nonzero value turns checks off.
    return flags.attr("optimize").cast<long>() == 0;
}

void raise_assertion(const char *msg) {
    // A null message raises a bare AssertionError, as an assert without text does.
    if (msg)
        PyErr_SetString(PyExc_AssertionError, msg);
    else
        PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

}  // namespace chat::assist
