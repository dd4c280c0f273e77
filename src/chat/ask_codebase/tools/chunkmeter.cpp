// Reduces identifiers that a model wrote loosely (quoted, qualified, with call
// parentheses, repeated) to bare identifiers.
#include "assistcall.hpp"
#include "function.hpp"

namespace T = chat::types;

namespace {

chat::ModuleRef M;

const char *const SEPARATORS = "[^a-zA-Z0-9_]+";

// What the regular-expression module makes of it, its refusal of a non-text
// included.
py::object split_str(py::object s) {
    py::list out;
    for (auto piece : M.attr("re").attr("split")(SEPARATORS, s))
        if (chat::truthy(piece)) out.append(piece);
    return out;
}

py::object verify_token_list(py::object token_list) {
    // Every entry is stripped before any is split, as two passes over the
    // list do it.
    py::list stripped;
    for (auto entry : token_list) stripped.append(entry.attr("strip")("`'\""));
    py::list cleaned;
    for (auto entry : stripped) {
        py::object pieces = M.attr("split_str")(entry);
        // An entry without any identifier piece ("()", "...") names nothing;
        // it is dropped so one stray entry does not end the whole search.
        if (!chat::truthy(pieces)) continue;
        cleaned.append(pieces[py::int_(-1)]);
    }
    py::object result = M.attr("remove_duplicates")(cleaned);
    chat::assist::check_result(result, &PyList_Type, /*allow_none=*/true);
    return result;
}

}  // namespace

PYBIND11_MODULE(chunkmeter, m) {
    M.bind(m, {"re"}, {{"chat.ask_codebase.tools.pathroster", {"remove_duplicates"}}});
    const py::object list_str = T::List(T::str());
    chat::def(m, "split_str", &split_str, {chat::arg("s", T::str())}, list_str);
    chat::def(m, "verify_token_list", &verify_token_list, {chat::arg("token_list", list_str).exact()},
              list_str);
}
