// What the one-request assistants share: filling a prompt template with
// str.format, the single user message, JSON mode, the
// reply text, token counts, and assertions that honour the interpreter's -O.
#pragma once

#include "chatcommon.hpp"

#include <string>
#include <utility>
#include <vector>

namespace chat::assist {

using Values = std::vector<std::pair<std::string, py::object>>;

// tmpl.format(**values): the prompt goes to a model next, so str.format
// itself fills it, with its own errors.
py::str fill_template(py::handle tmpl, const Values &values);

// [{"role": "user", "content": prompt}]
py::list user_message(py::handle prompt);

// {"type": "json_object"}
py::dict json_mode();

// response.choices[0].message.content
py::object reply_content(py::handle response);

// Length of the encoding's token list for `text`. Special-token markers are
// counted as plain text: a repository file may well contain them.
py::int_ count_tokens(py::handle encoding, py::handle text);

// False when the interpreter runs with -O, which drops assert statements.
bool assertions_enabled();
[[noreturn]] void raise_assertion(const char *msg = nullptr);

// Result checks: exactly the given type (or None when allowed).
void check_result(py::handle obj, PyTypeObject *type, bool allow_none);

// Walks an exact list as a for-loop does: the length is read again at every
// step and each item is held while `f` runs, so `f` may call code that
// changes the list. `f` returns false to stop.
template <typename F>
void for_each_item(py::handle list, F &&f) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i));
        if (!f(item)) break;
    }
}

}  // namespace chat::assist
