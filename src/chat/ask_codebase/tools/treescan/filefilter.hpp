// The search's file filter: the caller's, or the stock one, whose parts are
// made in C++ where they are recognised. Recognised, by identity, are the
// utility module's (chat.util.misc) own is_not_hidden and is_source_code: a
// plain function whose globals are that module's, with its name and qualname,
// its defaults, the module's file as its code's file, the code object it had at
// import, and the real os module (and, for is_not_hidden, the real
// pathlib.Path) in its globals; is_source_code's name tables are read from
// those globals at each search. Anything else (a replacement, a wrapper) is
// called as it is. The native copy of the two tests is guarded by
// tests/repo_search/test_treescan.py: test_native_name_tests_on_tricky_names
// compares it with the utility module on a table of tricky names, and
// test_native_default_tests_answer_as_the_utility_module and
// test_patched_utility_function_sees_the_calls_the_interpreter_makes compare
// the files found and the calls made with the interpreter's version.
#pragma once

#include "rules.hpp"

#include "chatcommon.hpp"

#include <optional>
#include <string>
#include <unordered_set>

namespace scan {

// Start-up: the utility module's code objects as it defined them.
void init_stock_filter();

// Hidden: some component begins with a full stop (the walk gives no "." or
// ".." components).
bool has_hidden_part(const chat::treewalk::NativeString &rel);

// The name tables of the source-code test, in ASCII (a non-ASCII entry
// never equals an ASCII name, and other names go to the function itself).
struct SourceTables {
    std::unordered_set<std::string> names, code, other;
};

// Which files the search reads, decided once per search: the caller's filter,
// or the default one (`of_interest(p) and is_not_hidden(p) and
// is_source_code(str(p))` with the module's names) with each stock part made
// natively, or all of it native.
class FileFilter {
public:
    // `path_class` is the module's Path, already looked up by the search.
    FileFilter(const chat::ModuleRef &module, py::object path_class, py::handle dir_path, py::object caller);

    // With every test native, no call is seen from outside: the cheap tests
    // go first, and nothing below a hidden directory is looked at.
    bool all_native() const { return mode_ == Mode::native; }

    // Whether the filter made of these will most likely be all native, told
    // before the rule factory runs (what it builds is known only after).
    static bool likely_native(const chat::ModuleRef &module, py::handle path_class, py::handle caller);

    // Whether to search the file at `rel` (hidden: some component begins
    // with a full stop). `rel_text`, the path's text, is made here when a
    // test needs it, and left null otherwise.
    bool keep(const chat::treewalk::NativeString &rel, bool hidden, py::object &rel_text) const;

private:
    bool native_keep(const chat::treewalk::NativeString &rel, py::object &rel_text) const;
    bool default_keep(const chat::treewalk::NativeString &rel, bool hidden, py::object &rel_text) const;

    enum class Mode { native, default_filter, caller } mode_;
    py::object path_, caller_;
    py::object of_interest_, is_not_hidden_, is_source_code_;
    std::optional<Rules> rules_;
    bool hidden_native_ = false;
    std::optional<SourceTables> source_native_;
};

}  // namespace scan
