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
inline void check_result(py::handle obj, PyTypeObject *type, bool allow_none) {
    check_exact(obj, type, nullptr, allow_none);
}

}  // namespace chat::assist
