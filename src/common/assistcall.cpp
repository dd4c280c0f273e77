#include "assistcall.hpp"

namespace chat::assist {

py::str fill_template(py::handle tmpl, const Values &values) {
    py::dict kw;
    for (const auto &[k, v] : values) kw[py::str(k)] = v;
    return tmpl.attr("format")(**kw);
}

py::list user_message(py::handle prompt) {
    py::dict msg;
    msg["role"] = "user";
    msg["content"] = prompt;
    py::list messages;
    messages.append(msg);
    return messages;
}

py::dict json_mode() {
    py::dict fmt;
    fmt["type"] = "json_object";
    return fmt;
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
    return flags.attr("optimize").cast<long>() == 0;
}

void raise_assertion(const char *msg) {
    if (msg)
        PyErr_SetString(PyExc_AssertionError, msg);
    else
        PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

void check_result(py::handle obj, PyTypeObject *type, bool allow_none) {
    if (allow_none && obj.is_none()) return;
    if (obj && Py_IS_TYPE(obj.ptr(), type)) return;
    std::string expected = type->tp_name;
    if (allow_none) expected += " or None";
    chat::raise_error(PyExc_TypeError, "type of the return value must be " + expected + "; got " +
                         Py_TYPE(obj.ptr())->tp_name + " instead");
}

}  // namespace chat::assist
