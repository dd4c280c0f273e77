// In-process regular-expression search over a directory tree, and the ranking
// of the matching files. The walk, the reading, decoding and line splitting,
// the ignore-rule directory tests and the ranking run in C++; the expression
// itself runs on the interpreter's engine, so matches are the engine's own.
#include "function.hpp"
#include "treewalk.hpp"

#include "treescan/literals.hpp"
#include "treescan/textfile.hpp"

#include <algorithm>
#include <charconv>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace T = chat::types;

namespace {

namespace tw = chat::treewalk;

chat::ModuleRef M;

// Objects the fast paths compare against; they live as long as the
// interpreter, like the module.
PyObject *g_ignorerules = nullptr;      // the rules module
PyObject *g_rules_factory = nullptr;    // its git_file_of_interest_filter
PyObject *g_rules_predicate = nullptr;  // its _is_path_of_interest
PyObject *g_partial_type = nullptr;     // functools.partial
PyObject *g_path_type = nullptr;        // pathlib.Path
PyObject *g_ruleset_type = nullptr;     // pathspec.GitIgnoreSpec
PyObject *g_pattern_type = nullptr;     // re.Pattern
PyObject *k_file_path, *k_line_num, *k_line, *k_match, *k_skip_specs, *k_dot;

PyObject *intern(const char *s) {
    PyObject *o = PyUnicode_InternFromString(s);
    if (!o) throw py::error_already_set();
    return o;
}

// ---------------------------------------------------------------------------
// reorder_alternatives
// ---------------------------------------------------------------------------

py::str reorder_alternatives(py::object pattern) {
    chat::check_str(pattern, "pattern");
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
// The VCS-rule predicate without the interpreter's path objects
// ---------------------------------------------------------------------------

struct RuleEntry {
    tw::NativeString prefix;  // directory relative to the root, components joined by SEP; empty for the root
    py::object ruleset;
    mutable py::object any_text;  // the same patterns on the interpreter's engine, made at first need
};

// When the predicate is exactly what the rules module builds, its directory
// tests are plain component comparisons that C++ can make; the rule sets
// still answer through their own match_file. Anything else: nullopt, and the
// predicate is called as it is.
std::optional<std::vector<RuleEntry>> native_rules(py::handle pred) {
#ifdef _WIN32
    return std::nullopt;  // paths there compare without case
#else
    if (!pred || Py_TYPE(pred.ptr()) != reinterpret_cast<PyTypeObject *>(g_partial_type)) return std::nullopt;
    if (py::object(pred.attr("func")).ptr() != g_rules_predicate) return std::nullopt;
    if (py::len(pred.attr("args")) != 0) return std::nullopt;
    py::object kw = pred.attr("keywords");
    if (!chat::is_exact_dict(kw) || py::len(kw) != 1 || !kw.contains(py::handle(k_skip_specs)))
        return std::nullopt;
    py::object rule_maps = kw[py::handle(k_skip_specs)];
    if (!chat::is_exact_list(rule_maps)) return std::nullopt;
    py::module_ rules = py::reinterpret_borrow<py::module_>(g_ignorerules);
    if (py::object(rules.attr("Path")).ptr() != g_path_type) return std::nullopt;

    std::vector<RuleEntry> out;
    for (auto rule_map : rule_maps) {
        if (!chat::is_exact_dict(rule_map)) return std::nullopt;
        for (auto item : py::reinterpret_borrow<py::dict>(rule_map)) {
            if (!chat::is_exact_str(item.first)) return std::nullopt;
            if (Py_TYPE(item.second.ptr()) != reinterpret_cast<PyTypeObject *>(g_ruleset_type))
                return std::nullopt;
            // A rule set without patterns matches nothing.
            if (py::len(item.second.attr("patterns")) == 0) continue;
            RuleEntry e;
            e.ruleset = py::reinterpret_borrow<py::object>(item.second);
            if (!py::reinterpret_borrow<py::str>(item.first).equal(py::handle(k_dot))) {
                // The directory's components as the path class parses them.
                py::tuple parts =
                    py::handle(g_path_type)(py::reinterpret_borrow<py::str>(item.first) + py::str("/"))
                        .attr("parts");
                bool absolute = false;
                for (size_t i = 0; i < parts.size(); ++i) {
                    tw::NativeString p = tw::to_native(parts[i]).native();
                    if (i == 0 && !p.empty() && p[0] == tw::SEP) {
                        absolute = true;
                        break;
                    }
                    if (!e.prefix.empty()) e.prefix += tw::SEP;
                    e.prefix += p;
                }
                // A relative path never lies below an absolute directory.
                if (absolute) continue;
            }
            out.push_back(std::move(e));
        }
    }
    return out;
#endif
}

bool native_of_interest(const std::vector<RuleEntry> &rules, const tw::NativeString &rel) {
    static const tw::NativeString here(1, tw::fs::path::value_type('.'));
    for (const RuleEntry &e : rules) {
        tw::NativeString rest;
        if (e.prefix.empty()) {
            rest = rel;
        } else {
            if (rel.size() < e.prefix.size() || rel.compare(0, e.prefix.size(), e.prefix) != 0) continue;
            if (rel.size() == e.prefix.size())
                rest = here;
            else if (rel[e.prefix.size()] != tw::SEP)
                continue;
            else
                rest = rel.substr(e.prefix.size() + 1);
        }
        py::str text = tw::to_text(rest);
        const py::object *ruleset = &e.ruleset;
        // The fastest matching backend takes only text with a UTF-8 form; a
        // name with undecodable bytes is matched on the interpreter's engine.
        if (tw::has_surrogates(text)) {
            if (!e.any_text)
                e.any_text =
                    py::handle(g_ruleset_type)(e.ruleset.attr("patterns"), py::arg("backend") = "simple");
            ruleset = &e.any_text;
        }
        if (chat::truthy(ruleset->attr("match_file")(text))) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The utility module's hidden-path and source-code tests without the
// interpreter, when the functions in use are that module's own
// ---------------------------------------------------------------------------

PyObject *g_misc_name = nullptr;  // "chat.util.misc"
PyObject *g_os_module = nullptr;
// The code of the two functions as the utility module defined them: a
// function given other code is no longer the one ported here.
PyObject *g_hidden_code = nullptr;
PyObject *g_source_code = nullptr;

// A plain function defined by the utility module itself under `name`, with
// its own code and the given defaults: its answers are the ones ported
// below. Anything else (a replacement, a wrapper) is called as it is.
bool own_utility_function(py::handle fn, const char *name, PyObject *code_at_import, py::handle defaults,
                          py::dict &globals_out) {
    if (!fn || !PyFunction_Check(fn.ptr())) return false;
    if (!code_at_import || PyFunction_GET_CODE(fn.ptr()) != code_at_import) return false;
    PyObject *misc = PyImport_GetModule(g_misc_name);
    if (!misc) {
        PyErr_Clear();
        return false;
    }
    py::module_ mod = py::reinterpret_steal<py::module_>(misc);
    PyFunctionObject *f = reinterpret_cast<PyFunctionObject *>(fn.ptr());
    if (f->func_globals != PyModule_GetDict(misc) || f->func_closure || f->func_kwdefaults) return false;
    if (defaults.is_none() ? f->func_defaults != nullptr
                           : (!f->func_defaults || !py::handle(f->func_defaults).equal(defaults)))
        return false;
    PyCodeObject *code = reinterpret_cast<PyCodeObject *>(f->func_code);
    if (!py::str(name).equal(py::handle(code->co_name)) || !py::str(name).equal(py::handle(f->func_qualname)))
        return false;
    if (!py::hasattr(mod, "__file__") ||
        !py::object(mod.attr("__file__")).equal(py::handle(code->co_filename)))
        return false;
    globals_out = py::reinterpret_borrow<py::dict>(f->func_globals);
    PyObject *os = PyDict_GetItemString(f->func_globals, "os");
    return os == g_os_module;
}

bool native_hidden_test(py::handle fn) {
    py::dict globals;
    if (!own_utility_function(fn, "is_not_hidden", g_hidden_code, py::none(), globals)) return false;
    PyObject *path = PyDict_GetItemString(globals.ptr(), "Path");
    return path == g_path_type;
}

// The name tables of the source-code test, in ASCII (a non-ASCII entry
// never equals an ASCII name, and other names go to the function itself).
struct SourceTables {
    std::unordered_set<std::string> names, code, other;
};

bool ascii_table(py::dict &globals, const char *key, std::unordered_set<std::string> &out) {
    PyObject *t = PyDict_GetItemString(globals.ptr(), key);
    if (!t || !(PyFrozenSet_CheckExact(t) || PyAnySet_CheckExact(t))) return false;
    for (auto item : py::reinterpret_borrow<py::object>(t)) {
        if (!chat::is_exact_str(item)) return false;
        if (!PyUnicode_IS_ASCII(item.ptr())) continue;
        out.emplace(reinterpret_cast<const char *>(PyUnicode_DATA(item.ptr())),
                    static_cast<size_t>(PyUnicode_GET_LENGTH(item.ptr())));
    }
    return true;
}

std::optional<SourceTables> native_source_tables(py::handle fn) {
    py::dict globals;
    if (!own_utility_function(fn, "is_source_code", g_source_code, py::make_tuple(false), globals))
        return std::nullopt;
    SourceTables t;
    if (!ascii_table(globals, "_CODE_FILE_NAMES", t.names) ||
        !ascii_table(globals, "_CODE_EXTENSIONS", t.code) ||
        !ascii_table(globals, "_OTHER_SOURCE_EXTENSIONS", t.other))
        return std::nullopt;
    return t;
}

// Hidden: some component begins with a full stop (the walk gives no "." or
// ".." components).
bool has_hidden_part(const tw::NativeString &rel) {
    for (size_t i = 0; i < rel.size(); ++i)
        if (rel[i] == '.' && (i == 0 || rel[i - 1] == tw::SEP)) return true;
    return false;
}

// The source-code test on a relative path: 1 or 0, or -1 when the name is not
// ASCII (lower-casing is the interpreter's then).
int native_source_test(const SourceTables &t, const tw::NativeString &rel) {
    size_t slash = rel.rfind(tw::SEP);
    size_t b = slash == tw::NativeString::npos ? 0 : slash + 1;
    std::string name;
    name.reserve(rel.size() - b);
    for (size_t i = b; i < rel.size(); ++i) {
        auto c = static_cast<unsigned long>(rel[i]);
        if (c >= 0x80) return -1;
        name += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    if (t.names.count(name)) return 1;
    // The extension as os.path.splitext cuts it: from the last full stop,
    // unless only full stops come before it.
    std::string ext;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && name.find_first_not_of('.') < dot) ext = name.substr(dot);
    if (t.code.count(ext)) return 1;
    return t.other.count(ext) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// treescan
// ---------------------------------------------------------------------------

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

// The literals every match must hold, when the expression is the engine's
// own compiled form of `reordered` (anything else is searched line by line).
scan::Required prefilter_for(py::handle compiled, py::handle reordered) {
    if (Py_TYPE(compiled.ptr()) != reinterpret_cast<PyTypeObject *>(g_pattern_type)) return std::nullopt;
    if (!py::object(compiled.attr("pattern")).equal(py::reinterpret_borrow<py::object>(reordered)))
        return std::nullopt;
    py::object parsed = chat::import("re._parser:parse")(reordered);
    if (!py::object(compiled.attr("flags")).equal(py::object(parsed.attr("state").attr("flags"))))
        return std::nullopt;
    return scan::required_literals(parsed);
}

py::list treescan(py::object dir_path, py::object pattern, py::object file_filter) {
    chat::check_str(dir_path, "dir_path");
    chat::check_str(pattern, "pattern");

    py::object reordered = M.attr("reorder_alternatives")(pattern);
    py::object compiled = M.attr("re").attr("compile")(reordered);
    scan::Required required = prefilter_for(compiled, reordered);
    py::object search = compiled.attr("search");

    py::list result;

    bool default_filter = file_filter.is_none();
    py::object is_file_of_interest, is_not_hidden, is_source_code;
    std::optional<std::vector<RuleEntry>> rules;
    bool hidden_native = false;
    std::optional<SourceTables> source_native;
    py::object Path = M.attr("Path");
    if (default_filter) {
        py::object factory = M.attr("git_file_of_interest_filter");
        is_file_of_interest = factory(dir_path);
        // The native rule test stands for the predicate on the path class's
        // own objects only.
        if (factory.ptr() == g_rules_factory && Path.ptr() == g_path_type)
            rules = native_rules(is_file_of_interest);
        is_not_hidden = M.attr("is_not_hidden");
        is_source_code = M.attr("is_source_code");
#ifndef _WIN32
        if (Path.ptr() == g_path_type) {
            hidden_native = native_hidden_test(is_not_hidden);
            source_native = native_source_tables(is_source_code);
        }
#endif
    }
    // With every test native, no call is seen from outside: the cheap tests
    // go first, and nothing below a hidden directory is looked at.
    const bool all_native = rules && hidden_native && source_native;

    tw::fs::path root = tw::to_native(py::str(Path(dir_path)));

    // Every regular file below the root, in the recursive glob's order.
    // Relative to the root, components joined by SEP.
    struct Found {
        tw::NativeString rel;
        bool link;
        bool hidden;
    };
    std::vector<Found> files;
    tw::Dir root_dir;
    {
        py::gil_scoped_release nogil;
        if (tw::is_dir(root)) {
            root_dir = tw::Dir(root);
            tw::walk(
                root_dir,
                [&](const tw::NativeString &rel, const std::vector<tw::Entry> &entries, bool) {
                    const bool hidden_dir = has_hidden_part(rel);
                    for (const auto &e : entries) {
                        if (!e.is_regular) continue;
                        const bool hidden = hidden_dir || (!e.name.empty() && e.name[0] == '.');
                        if (all_native && hidden) continue;
                        files.push_back(Found{tw::child(rel, e.name), e.is_link, hidden});
                    }
                },
                [&](const tw::NativeString &, const tw::Entry &e) {
                    // Every file below a hidden directory is refused unseen.
                    return !(all_native && !e.name.empty() && e.name[0] == '.');
                });
        }
    }

    std::string buf, scratch;
    std::vector<scan::LineRef> lines;
    for (const Found &found : files) {
        const tw::NativeString &rel = found.rel;
        py::object rel_text;  // made at first need
        bool keep;
        if (all_native) {
            int source = native_source_test(*source_native, rel);
            if (source < 0) {
                rel_text = tw::to_text(rel);
                source = chat::truthy(is_source_code(rel_text)) ? 1 : 0;
            }
            keep = source && native_of_interest(*rules, rel);
        } else if (default_filter) {
            // `of_interest(p) and is_not_hidden(p) and is_source_code(str(p))`
            // on one path object, then the truth of that answer: each result
            // is asked for its truth as the interpreter asks for it.
            rel_text = tw::to_text(rel);
            py::object p, answer;
            if (rules) {
                answer = py::bool_(native_of_interest(*rules, rel));
            } else {
                p = Path(rel_text);
                answer = is_file_of_interest(p);
            }
            if (chat::truthy(answer)) {
                if (hidden_native) {
                    answer = py::bool_(!found.hidden);
                } else {
                    if (!p) p = Path(rel_text);
                    answer = is_not_hidden(p);
                }
                if (chat::truthy(answer)) {
                    int source = source_native ? native_source_test(*source_native, rel) : -1;
                    if (source < 0) {
                        answer = is_source_code(p ? py::object(py::str(p)) : rel_text);
                    } else {
                        answer = py::bool_(source != 0);
                    }
                }
            }
            keep = chat::truthy(answer);
        } else {
            rel_text = tw::to_text(rel);
            keep = chat::truthy(file_filter(Path(rel_text)));
        }
        if (!keep) continue;

        bool readable = false, too_large = false;
        int err = 0;
        {
            py::gil_scoped_release nogil;
            // A link is read where it leads, and only when that lies inside
            // the tree: the search must not read files the tree merely names.
            // No other step of the way may be a link, so that a file or a
            // directory turned into a link since the walk is not read either.
            try {
                readable = tw::read_listed_file(root_dir, rel, found.link, buf, err) == tw::Read::ok;
                if (readable) {
                    tw::drop_undecodable_utf8(buf);
                    scan::candidate_lines(buf, required, lines);
                }
            } catch (const std::bad_alloc &) {
                readable = false;
                too_large = true;
                std::string().swap(buf);
                std::vector<scan::LineRef>().swap(lines);
            }
        }
        if (too_large) {
            M.attr("_logger").attr("warning")("file too large to search in memory passed over: %s",
                                              tw::to_text(tw::child(root.native(), rel)));
            continue;
        }
        // Want of descriptors or memory would drop the file unseen.
        if (!readable && tw::loses_entries(err)) throw tw::Failure(err, tw::child(root.native(), rel));
        // A file that vanished or cannot be read is passed over: the records
        // of every other file still count.
        if (!readable) continue;

        for (const scan::LineRef &l : lines) {
            py::str text = line_text(buf, l, scratch);
            if (!rel_text) rel_text = tw::to_text(rel);
            PyObject *args[] = {text.ptr()};
            PyObject *m = PyObject_Vectorcall(search.ptr(), args, 1, nullptr);
            if (!m) throw py::error_already_set();
            py::object match = py::reinterpret_steal<py::object>(m);
            if (match.is_none()) continue;
            PyObject *whole = PyObject_GetItem(match.ptr(), py::int_(0).ptr());
            if (!whole) throw py::error_already_set();
            py::object whole_obj = py::reinterpret_steal<py::object>(whole);
            py::dict record;
            if (PyDict_SetItem(record.ptr(), k_file_path, rel_text.ptr()) < 0 ||
                PyDict_SetItem(record.ptr(), k_line_num, decimal(l.number).ptr()) < 0 ||
                PyDict_SetItem(record.ptr(), k_line, chat::strip_ws(text).ptr()) < 0 ||
                PyDict_SetItem(record.ptr(), k_match, whole_obj.ptr()) < 0 ||
                PyList_Append(result.ptr(), record.ptr()) < 0)
                throw py::error_already_set();
        }
    }
    return result;
}

// ---------------------------------------------------------------------------
// process_treescan_output
// ---------------------------------------------------------------------------

py::list process_treescan_output(py::object output, py::object max_files) {
    chat::check_list(output, "output");
    chat::check_int(max_files, "max_files");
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

    py::module_ rules = py::module_::import("chat.ask_codebase.tools.ignorerules");
    g_ignorerules = rules.inc_ref().ptr();
    g_rules_factory = py::object(rules.attr("git_file_of_interest_filter")).release().ptr();
    g_rules_predicate = py::object(rules.attr("_is_path_of_interest")).release().ptr();
    g_partial_type = chat::import("functools:partial").inc_ref().ptr();
    g_path_type = chat::import("pathlib:Path").inc_ref().ptr();
    g_ruleset_type = chat::import("pathspec:GitIgnoreSpec").inc_ref().ptr();
    g_pattern_type = chat::import("re:Pattern").inc_ref().ptr();
    g_misc_name = intern("chat.util.misc");
    g_os_module = py::module_::import("os").release().ptr();
    py::module_ misc = py::module_::import("chat.util.misc");
    for (auto [name, code] :
         {std::pair{"is_not_hidden", &g_hidden_code}, std::pair{"is_source_code", &g_source_code}}) {
        py::object fn = misc.attr(name);
        if (PyFunction_Check(fn.ptr())) *code = Py_NewRef(PyFunction_GET_CODE(fn.ptr()));
    }
    k_file_path = intern("file_path");
    k_line_num = intern("line_num");
    k_line = intern("line");
    k_match = intern("match");
    k_skip_specs = intern("skip_specs");
    k_dot = intern(".");

    m.attr("_logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));

    const py::object record = T::Dict(T::str(), T::str());
    const py::object records = T::List(record);
    const py::object path_t = m.attr("Path");
    chat::def(m, "reorder_alternatives", &reorder_alternatives, {chat::arg("pattern", T::str())}, T::str());
    chat::def(m, "treescan", &treescan,
              {chat::arg("dir_path", T::str()), chat::arg("pattern", T::str()),
               chat::arg("file_filter", T::Optional(T::Callable({path_t}, T::bool_())), py::none())},
              records);
    chat::def(m, "process_treescan_output", &process_treescan_output,
              {chat::arg("output", records), chat::arg("max_files", T::int_(), py::int_(10))},
              T::List(T::str()));
}
