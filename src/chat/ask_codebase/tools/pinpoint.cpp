// Locates a symbol inside one file for LLM agents: whole-word, case-sensitive
// occurrences as 1-based (line, character) pairs.
#include "function.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace T = chat::types;

namespace {

chat::ModuleRef M;

const char *SPLIT_DOC =
    "\n    Split a line of text into tokens.\n    Return a dictionary of token -> character numbers.\n\n"
    "    Not a perfect implementation, but may be enough for now.\n    ";

const char *PINPOINT_DOC =
    "\n    Find the locations (line, character) of a symbol in a file.\n"
    "    Line and character numbers are 1-based.\n\n"
    "    This tool accepts 2 required parameters and 1 optional parameter:\n"
    "      - name: The name of the symbol to find.\n"
    "      - abspath: The absolute path to the file to search.\n"
    "      - line_numbers: The line numbers to search for the symbol.\n"
    "                      If None, search the entire file.\n\n"
    "    Return a list of tuples, each tuple containing the line and character number of a match.\n"
    "    ";

// The host regex dialect's \w for text patterns: alphanumeric in any script,
// or the underscore. A token (\b\w+\b) is then a maximal run of these.
inline bool is_word(Py_UCS4 c) {
    return c == '_' || Py_UNICODE_ISALNUM(c);
}

// Calls f(start, length) for each token of text[begin, end).
template <typename F>
void for_each_token(const chat::UView &text, Py_ssize_t begin, Py_ssize_t end, F &&f) {
    Py_ssize_t i = begin;
    while (i < end) {
        if (!is_word(text[i])) {
            ++i;
            continue;
        }
        Py_ssize_t j = i;
        while (j < end && is_word(text[j])) ++j;
        f(i - begin, j - i);
        i = j;
    }
}

py::object split_tokens(py::object text) {
    chat::UView t(text);
    py::dict out;
    for_each_token(t, 0, t.len, [&](Py_ssize_t start, Py_ssize_t len) {
        py::str tok = chat::substr(text, start, start + len);
        py::object col = py::int_(start + 1);
        if (out.contains(tok)) {
            out[tok].cast<py::list>().append(col);
        } else {
            py::list cols;
            cols.append(col);
            out[tok] = cols;
        }
    });
    return out;
}

// Raises the OSError that names `path` as given; the errno picks the
// subclass, as the host's own file errors do.
[[noreturn]] void refuse(int err, const char *why, py::handle path) {
    chat::raise_object(py::handle(PyExc_OSError)(err, why, path));
}

void require_regular(py::handle st, py::handle path) {
    py::object stat = M.attr("stat");
    py::object mode = st.attr("st_mode");
    if (chat::truthy(stat.attr("S_ISREG")(mode))) return;
    // a directory fails as opening it does
    if (chat::truthy(stat.attr("S_ISDIR")(mode))) refuse(EISDIR, std::strerror(EISDIR), path);
    refuse(EINVAL, "Not a regular file", path);
}

// The path comes from a model. Only a regular file (links followed) is read:
// opening a named pipe blocks, and reading a device may never end. The type
// is checked before opening, and again on what was opened, without blocking,
// in case the path changed in between.
py::object open_regular_file(py::object path) {
    py::object os = M.attr("os");
    require_regular(os.attr("stat")(path), path);
    py::object builtins_open = M.used("builtins").attr("open");
    py::object fd = os.attr("open")(path, os.attr("O_RDONLY") | os.attr("O_NONBLOCK"));
    try {
        require_regular(os.attr("fstat")(fd), path);
        os.attr("set_blocking")(fd, true);
    } catch (...) {
        os.attr("close")(fd);
        throw;
    }
    // Default encoding and universal line ends, as the host's open() does;
    // from here the file object owns the descriptor, on failure too.
    return builtins_open(fd);
}

py::object pinpoint_func(py::object name, py::object abspath, py::object line_numbers) {
    // Built before the file is opened, so an unhashable entry fails first.
    py::object line_set = py::none();
    if (!line_numbers.is_none() && py::len(line_numbers) > 0) line_set = py::set(line_numbers);

    py::str content = chat::with_closing(open_regular_file(abspath),
                                         [](py::object f) { return py::str(f.attr("read")()); });

    chat::UView want(name), text(content);
    auto is_name = [&](Py_ssize_t at, Py_ssize_t len) {
        if (len != want.len) return false;
        for (Py_ssize_t k = 0; k < len; ++k)
            if (text[at + k] != want[k]) return false;
        return true;
    };

    py::list locations;
    py::set filter = line_set.is_none() ? py::set() : py::reinterpret_borrow<py::set>(line_set);
    // Lines after universal-newline translation: '\n' is the only break, and
    // each line keeps it.
    size_t lineno = 0;
    for (Py_ssize_t b = 0; b < text.len;) {
        Py_ssize_t e = b;
        while (e < text.len && text[e] != '\n') ++e;
        if (e < text.len) ++e;
        py::int_ line(++lineno);
        if (line_set.is_none() || filter.contains(line)) {
            for_each_token(text, b, e, [&](Py_ssize_t start, Py_ssize_t len) {
                if (is_name(b + start, len)) locations.append(py::make_tuple(line, py::int_(start + 1)));
            });
        }
        b = e;
    }
    return locations;
}

}  // namespace

PYBIND11_MODULE(pinpoint, m) {
    M.bind(m, {"os", "stat"}, {{"langchain.tools", {"StructuredTool"}}});
    M.uses({"builtins"});

    chat::def(m, "split_tokens", &split_tokens, {chat::arg("text", T::str()).exact()},
              T::Dict(T::str(), T::List(T::int_())), SPLIT_DOC);
    py::object pinpoint_fn =
        chat::def(m, "pinpoint_func", &pinpoint_func,
                  {chat::arg("name", T::str()).exact(), chat::arg("abspath", T::str()).exact(),
                   chat::arg("line_numbers", T::Optional(T::List(T::int_())), py::none()).exact()},
                  T::List(T::Tuple({T::int_(), T::int_()})), PINPOINT_DOC);
    m.attr("pinpoint") =
        m.attr("StructuredTool").attr("from_function")(pinpoint_fn, py::arg("name") = "pinpoint");
}
