// Reduces identifiers that a model wrote loosely (quoted, qualified, with call
// parentheses, repeated) to bare identifiers.
#include "chatcommon.hpp"
#include "ustr.hpp"

namespace {

chat::ModuleRef M;

const char *const SEPARATORS = "[^a-zA-Z0-9_]+";

inline bool is_piece_char(Py_UCS4 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Pieces are ASCII runs, so a scan over code points gives what splitting at
// the separator expression gives.
py::list pieces_of(py::handle s) {
    chat::UView v(s);
    py::list out;
    Py_ssize_t i = 0;
    while (i < v.len) {
        while (i < v.len && !is_piece_char(v[i])) ++i;
        Py_ssize_t start = i;
        while (i < v.len && is_piece_char(v[i])) ++i;
        if (i > start) out.append(chat::substr(s, start, i));
    }
    return out;
}

py::list split_str(py::object s) {
    if (PyUnicode_Check(s.ptr())) return pieces_of(s);
    // Anything else gets the regular-expression module's own refusal.
    py::list out;
    for (auto piece : M.attr("re").attr("split")(SEPARATORS, s))
        if (PyObject_IsTrue(piece.ptr()) == 1) out.append(piece);
    return out;
}

py::list verify_token_list(py::object token_list) {
    chat::check_list(token_list, "token_list");
    static const char32_t QUOTES[] = {U'`', U'\'', U'"', 0};
    py::list cleaned;
    for (auto entry : token_list) {
        py::object stripped = chat::is_exact_str(entry)
                                  ? py::object(chat::strip_chars(entry, QUOTES))
                                  : entry.attr("strip")("`'\"");
        py::list pieces = split_str(stripped);
        // An entry without any identifier piece ("()", "...") names nothing;
        // it is dropped so one stray entry does not end the whole search.
        if (pieces.empty()) continue;
        cleaned.append(pieces[pieces.size() - 1]);
    }
    return M.attr("remove_duplicates")(cleaned);
}

}  // namespace

PYBIND11_MODULE(chunkmeter, m) {
    py::options opts;
    opts.disable_function_signatures();
    M.bind(m);
    m.attr("re") = py::module_::import("re");
    m.attr("remove_duplicates") = chat::import("chat.ask_codebase.tools.pathroster:remove_duplicates");
    m.def("split_str", &split_str, py::arg("s"));
    m.def("verify_token_list", &verify_token_list, py::arg("token_list"));
}
