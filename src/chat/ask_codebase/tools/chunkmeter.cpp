// Reduces identifiers that a model wrote loosely (quoted, qualified, with call
// parentheses, repeated) to bare identifiers.
#include "assistcall.hpp"
#include "chatcommon.hpp"
#include "fastbind.hpp"
#include "ustr.hpp"

namespace {

chat::ModuleRef M;
PyObject *g_re_split = nullptr;    // re.split as loaded
PyObject *g_split_str = nullptr;   // this module's own split_str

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
    py::object split = M.attr("re").attr("split");
    if (PyUnicode_Check(s.ptr()) && split.ptr() == g_re_split) return pieces_of(s);
    // Anything else gets what the regular-expression module makes of it,
    // its refusal of a non-text included.
    py::list out;
    for (auto piece : split(SEPARATORS, s))
        if (chat::truthy(piece)) out.append(piece);
    return out;
}

py::object verify_token_list(py::object token_list) {
    chat::check_list(token_list, "token_list");
    static const char32_t QUOTES[] = {U'`', U'\'', U'"', 0};
    // Every entry is stripped before any is split, as two passes over the
    // list do it.
    py::list stripped;
    for (auto entry : token_list) {
        stripped.append(chat::is_exact_str(entry) ? py::object(chat::strip_chars(entry, QUOTES))
                                                  : py::object(entry.attr("strip")("`'\"")));
    }
    py::list cleaned;
    for (auto entry : stripped) {
        py::object split = M.attr("split_str");
        py::object pieces = split.ptr() == g_split_str ? py::object(split_str(py::reinterpret_borrow<py::object>(entry)))
                                                       : split(entry);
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
    py::options opts;
    opts.disable_function_signatures();
    M.bind(m);
    m.attr("re") = py::module_::import("re");
    g_re_split = py::object(m.attr("re").attr("split")).release().ptr();
    m.attr("remove_duplicates") = chat::import("chat.ask_codebase.tools.pathroster:remove_duplicates");

    // Plain function objects, so that they carry their names, signatures and
    // annotations as a def would.
    const std::string mod = m.attr("__name__").cast<std::string>();
    py::object str_t = py::reinterpret_borrow<py::object>((PyObject *)&PyUnicode_Type);
    py::object list_str = chat::typing_sub("List", str_t);
    auto fn = [&](const char *name, std::vector<chat::Param> params, py::object ret, chat::BoundCall impl) {
        m.attr(name) = chat::make_fast_function(mod, name, params, ret, nullptr, std::move(impl));
    };
    fn("split_str", {chat::param("s", str_t)}, list_str,
       [](chat::BoundArgs &a) -> py::object { return split_str(a[0]); });
    g_split_str = py::object(m.attr("split_str")).release().ptr();
    fn("verify_token_list", {chat::param("token_list", list_str)}, list_str,
       [](chat::BoundArgs &a) -> py::object { return verify_token_list(a[0]); });
}
