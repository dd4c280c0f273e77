// In-process regular-expression search over a directory tree, and the ranking
// of the matching files. The walk, the reading, decoding and line splitting,
// the ignore-rule directory tests and the ranking run in C++; the expression
// itself runs on the interpreter's engine, so matches are the engine's own.
#include "function.hpp"
#include "beneath.hpp"
#include "treewalk.hpp"
#include "utf8text.hpp"

#include "treescan/literals.hpp"
#include "treescan/filefilter.hpp"
#include "treescan/listing.hpp"
#include "treescan/candidatelines.hpp"

#include <algorithm>
#include <charconv>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace T = chat::types;

namespace {

namespace tw = chat::treewalk;
namespace sf = chat::sysfile;

chat::ModuleRef M;

// Objects the fast paths compare against; they live as long as the
// interpreter, like the module.
PyObject *g_pattern_type = nullptr;  // re.Pattern
const chat::InternedName k_file_path{"file_path"}, k_line_num{"line_num"}, k_line{"line"}, k_match{"match"};

// ---------------------------------------------------------------------------
// reorder_alternatives
// ---------------------------------------------------------------------------

py::str reorder_alternatives(py::object pattern) {
    chat::UView whole(pattern);
    bool icase = whole.len >= 4 && whole[0] == '(' && whole[1] == '?' && whole[2] == 'i' && whole[3] == ')';
    py::str body = icase ? chat::substr(pattern, 4, whole.len) : py::reinterpret_borrow<py::str>(pattern);
    chat::UView v(body);

    // Only bars of the top level split: a bar inside a group or a character
    // class belongs to it, and splitting there would break a valid
    // expression. A bar right after a backslash never splits.
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> pieces;
    Py_ssize_t depth = 0, start = 0, i = 0, n = v.len;
    bool in_class = false;
    while (i < n) {
        Py_UCS4 c = v[i];
        if (c == '\\') {
            i += 2;
            continue;
        }
        if (in_class) {
            if (c == ']') in_class = false;
            ++i;
            continue;
        }
        if (c == '[') {
            in_class = true;
            Py_ssize_t j = i + 1;
            if (j < n && v[j] == '^') ++j;
            if (j < n && v[j] == ']') ++j;  // a leading ']' is a member
            i = j;
            continue;
        }
        if (c == '(' && i + 2 < n && v[i + 1] == '?' && v[i + 2] == '#') {
            Py_ssize_t j = i + 3;  // a comment runs to the first unescaped ')'
            while (j < n && v[j] != ')') j += v[j] == '\\' ? 2 : 1;
            i = j + 1;
            continue;
        }
        if (c == '(')
            ++depth;
        else if (c == ')')
            depth = depth > 0 ? depth - 1 : 0;
        else if (c == '|' && depth == 0 && !(i > 0 && v[i - 1] == '\\')) {
            pieces.emplace_back(start, i);
            start = i + 1;
        }
        ++i;
    }
    pieces.emplace_back(start, n);
    std::stable_sort(pieces.begin(), pieces.end(), [](const auto &a, const auto &b) {
        return (a.second - a.first) > (b.second - b.first);
    });
    py::list parts;
    for (auto &[b, e] : pieces) parts.append(chat::substr(body, b, e));
    PyObject *joined = PyUnicode_Join(py::str("|").ptr(), parts.ptr());
    if (!joined) throw py::error_already_set();
    py::str out = py::reinterpret_steal<py::str>(joined);
    if (icase) out = py::str(py::str("(?i)") + out);
    return out;
}

// ---------------------------------------------------------------------------
// treescan
// ---------------------------------------------------------------------------

// The literals every match must hold, when the expression is the engine's
// own compiled form of `reordered` (anything else is searched line by line).
scan::Required prefilter_for(py::handle compiled, py::handle reordered) {
    if (Py_TYPE(compiled.ptr()) != reinterpret_cast<PyTypeObject *>(g_pattern_type)) return std::nullopt;
    if (!py::object(compiled.attr("pattern")).equal(py::reinterpret_borrow<py::object>(reordered)))
        return std::nullopt;
    py::object parsed = M.used("re._parser").attr("parse")(reordered);
    if (!py::object(compiled.attr("flags")).equal(py::object(parsed.attr("state").attr("flags"))))
        return std::nullopt;
    return scan::required_literals(parsed);
}

// The files to search: the early listing when it is of this very tree,
// listed now otherwise.
scan::Listing files_to_search(std::optional<scan::EarlyListing> &early, const scan::FileFilter &filter,
                              const tw::fs::path &root) {
    std::optional<scan::Listing> listing;
    if (early && filter.all_native()) {
        tw::fs::path real_root;
        {
            py::gil_scoped_release nogil;
            if (sf::is_dir(root)) real_root = sf::real_path(root);
        }
        listing = early->take(real_root);
    }
    early.reset();
    if (listing) return std::move(*listing);
    scan::Listing now;
    py::gil_scoped_release nogil;
    scan::list_files(root, filter.all_native(), now);
    return now;
}

enum class Outcome { searched, passed_over, too_large, failed };

// Reads one listed file and finds its candidate lines, without the GIL. A
// link is read where it leads, and only when that lies inside the tree: the
// search must not read files the tree merely names. No other step of the
// way may be a link, so that a file or a directory turned into a link since
// the walk is not read either. `err` is set for `failed`.
Outcome read_candidates(tw::Reader &reader, const tw::NativeString &rel, bool link,
                        const scan::Required &required, std::string &buf, std::vector<scan::LineRef> &lines,
                        int &err) {
    try {
        if (reader.read(rel, link, buf, err) != sf::Read::ok)
            // Want of descriptors or memory would drop the file unseen; one
            // that vanished, cannot be read or leads out of the tree is
            // passed over, and the records of every other file still count.
            return sf::loses_entries(err) ? Outcome::failed : Outcome::passed_over;
        chat::drop_undecodable_utf8(buf);
        scan::candidate_lines(buf, required, lines);
        return Outcome::searched;
    } catch (const std::bad_alloc &) {
        std::string().swap(buf);
        std::vector<scan::LineRef>().swap(lines);
        return Outcome::too_large;
    }
}

py::str line_text(const std::string &buf, const scan::LineRef &l, std::string &scratch) {
    PyObject *o;
    if (l.end == 0 || l.end == 1) {
        o = PyUnicode_DecodeUTF8(buf.data() + l.start, static_cast<Py_ssize_t>(l.len + (l.end ? 1 : 0)),
                                 nullptr);
    } else {
        scratch.assign(buf.data() + l.start, l.len);
        scratch += '\n';
        o = PyUnicode_DecodeUTF8(scratch.data(), static_cast<Py_ssize_t>(scratch.size()), nullptr);
    }
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

py::str decimal(size_t n) {
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof(digits), n);
    return py::str(digits, static_cast<size_t>(r.ptr - digits));
}

// {"file_path", "line_num", "line", "match"} of one matching line.
void append_record(py::list &result, py::handle rel_text, size_t number, const py::str &text,
                   py::handle match) {
    PyObject *whole = PyObject_GetItem(match.ptr(), py::int_(0).ptr());
    if (!whole) throw py::error_already_set();
    py::object whole_obj = py::reinterpret_steal<py::object>(whole);
    py::dict record;
    if (PyDict_SetItem(record.ptr(), k_file_path.ptr(), rel_text.ptr()) < 0 ||
        PyDict_SetItem(record.ptr(), k_line_num.ptr(), decimal(number).ptr()) < 0 ||
        PyDict_SetItem(record.ptr(), k_line.ptr(), chat::strip_ws(text).ptr()) < 0 ||
        PyDict_SetItem(record.ptr(), k_match.ptr(), whole_obj.ptr()) < 0 ||
        PyList_Append(result.ptr(), record.ptr()) < 0)
        throw py::error_already_set();
}

py::list treescan(py::object dir_path, py::object pattern, py::object file_filter) {
    py::object reordered = M.attr("reorder_alternatives")(pattern);
    py::object compiled = M.attr("re").attr("compile")(reordered);
    const scan::Required required = prefilter_for(compiled, reordered);
    py::object search = compiled.attr("search");

    py::object Path = M.attr("Path");
    std::optional<scan::EarlyListing> early;
    if (scan::FileFilter::likely_native(M, Path, file_filter)) early.emplace(dir_path);
    const scan::FileFilter filter(M, Path, dir_path, file_filter);
    const tw::fs::path root = sf::to_native(py::str(Path(dir_path)));
    const scan::Listing listing = files_to_search(early, filter, root);

    py::list result;
    tw::Reader reader(listing.root);
    std::string buf, scratch;
    std::vector<scan::LineRef> lines;
    scan::Paths paths(listing);
    for (const scan::Found &found : listing.files) {
        const tw::NativeString &rel = paths.of(found);
        py::object rel_text;  // made at first need
        if (!filter.keep(rel, found.hidden, rel_text)) continue;

        int err = 0;
        Outcome outcome;
        {
            py::gil_scoped_release nogil;
            outcome = read_candidates(reader, rel, found.link, required, buf, lines, err);
        }
        switch (outcome) {
        case Outcome::searched: break;
        case Outcome::passed_over: continue;
        case Outcome::too_large:
            M.attr("_logger").attr("warning")("file too large to search in memory passed over: %s",
                                              sf::to_text(tw::child(root.native(), rel)));
            continue;
        case Outcome::failed: throw sf::OsError(err, tw::child(root.native(), rel));
        }

        for (const scan::LineRef &l : lines) {
            py::str text = line_text(buf, l, scratch);
            PyObject *args[] = {text.ptr()};
            PyObject *m = PyObject_Vectorcall(search.ptr(), args, 1, nullptr);
            if (!m) throw py::error_already_set();
            py::object match = py::reinterpret_steal<py::object>(m);
            if (match.is_none()) continue;
            if (!rel_text) rel_text = sf::to_text(rel);
            append_record(result, rel_text, l.number, text, match);
        }
    }
    return result;
}

// ---------------------------------------------------------------------------
// process_treescan_output
// ---------------------------------------------------------------------------

py::list process_treescan_output(py::object output, py::object max_files) {
    struct Stat {
        py::object path;
        Py_ssize_t longest;
        Py_ssize_t occurrences;
    };
    std::vector<Stat> stats;
    py::dict index;  // path -> position in stats, first-seen order
    for (auto record : output) {
        py::object path = record[py::handle(k_file_path)];
        py::object match = record[py::handle(k_match)];
        Py_ssize_t len = PyObject_Size(match.ptr());
        if (len < 0) throw py::error_already_set();
        PyObject *at = PyDict_GetItemWithError(index.ptr(), path.ptr());
        if (!at) {
            if (PyErr_Occurred()) throw py::error_already_set();
            index[path] = py::int_(stats.size());
            stats.push_back(Stat{path, len, 1});
            continue;
        }
        Stat &s = stats[PyLong_AsSsize_t(at)];
        if (len > s.longest) {
            s.longest = len;
            s.occurrences = 1;
        } else if (len == s.longest) {
            ++s.occurrences;
        }
    }
    std::stable_sort(stats.begin(), stats.end(), [](const Stat &a, const Stat &b) {
        if (a.longest != b.longest) return a.longest > b.longest;
        return a.occurrences > b.occurrences;
    });
    py::list ranked;
    for (const Stat &s : stats) ranked.append(s.path);
    // The host's slicing rules: 0 gives nothing, a negative count leaves out
    // that many at the end, a large one gives all.
    PyObject *slice = PySlice_New(nullptr, max_files.ptr(), nullptr);
    if (!slice) throw py::error_already_set();
    py::object sl = py::reinterpret_steal<py::object>(slice);
    PyObject *out = PyObject_GetItem(ranked.ptr(), sl.ptr());
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(out);
}

}  // namespace

PYBIND11_MODULE(treescan, m) {
    M.bind(m, {"re", "logging"},
           {{"pathlib", {"Path"}},
            {"chat.ask_codebase.tools.ignorerules", {"git_file_of_interest_filter"}},
            {"chat.util.misc", {"is_not_hidden", "is_source_code"}}});
    M.uses({"re._parser"});

    scan::init_rules();
    g_pattern_type = chat::import("re:Pattern").inc_ref().ptr();
    scan::init_stock_filter();

    m.attr("_logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));

    const py::object record = T::Dict(T::str(), T::str());
    const py::object records = T::List(record);
    const py::object path_t = m.attr("Path");
    chat::def(m, "reorder_alternatives", &reorder_alternatives, {chat::arg("pattern", T::str()).exact()},
              T::str());
    chat::def(m, "treescan", &treescan,
              {chat::arg("dir_path", T::str()).exact(), chat::arg("pattern", T::str()).exact(),
               chat::arg("file_filter", T::Optional(T::Callable({path_t}, T::bool_())), py::none())},
              records);
    chat::def(m, "process_treescan_output", &process_treescan_output,
              {chat::arg("output", records).exact(), chat::arg("max_files", T::int_(), py::int_(10)).exact()},
              T::List(T::str()));
}
