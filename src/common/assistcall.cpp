#include "assistcall.hpp"

#include <cctype>
#include <optional>

namespace chat::assist {

namespace {

bool plain_name(const std::string &s) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || c == '_')) return false;
    return true;
}

std::optional<std::string> fill_plain(const std::string &t, const Values &values) {
    std::string out;
    out.reserve(t.size());
    size_t i = 0;
    while (i < t.size()) {
        char c = t[i];
        if (c == '{') {
            if (i + 1 < t.size() && t[i + 1] == '{') {
                out.push_back('{');
                i += 2;
                continue;
            }
            size_t close = t.find('}', i + 1);
            if (close == std::string::npos) return std::nullopt;
            std::string name = t.substr(i + 1, close - i - 1);
            if (!plain_name(name)) return std::nullopt;
            const py::object *value = nullptr;
            for (const auto &[k, v] : values)
                if (k == name) value = &v;
            if (!value) throw py::key_error(name);
            if (!is_exact_str(*value)) return std::nullopt;  // format() of other kinds
            Py_ssize_t size = 0;
            const char *data = PyUnicode_AsUTF8AndSize(value->ptr(), &size);
            if (!data) {  // lone surrogates: str.format carries them over
                PyErr_Clear();
                return std::nullopt;
            }
            out.append(data, static_cast<size_t>(size));
            i = close + 1;
        } else if (c == '}') {
            if (i + 1 < t.size() && t[i + 1] == '}') {
                out.push_back('}');
                i += 2;
                continue;
            }
            return std::nullopt;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

}  // namespace

py::str fill_template(py::handle tmpl, const Values &values) {
    if (is_exact_str(tmpl) && PyUnicode_AsUTF8(tmpl.ptr())) {
        if (auto filled = fill_plain(utf8(tmpl), values)) return py::str(*filled);
    }
    PyErr_Clear();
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
    throw py::type_error("type of the return value must be " + expected + "; got " +
                         Py_TYPE(obj.ptr())->tp_name + " instead");
}

}  // namespace chat::assist
