/*
 * Holds owned references, taken once by init_rules, to the rules module, its factory and
 * predicate, functools.partial, pathlib.Path and pathspec.GitIgnoreSpec. The other functions
 * compare objects with these by identity, so init_rules must run before them. native_rules accepts
 * only a partial of the module's own predicate whose sole keyword, skip_specs, is a plain list of
 * plain dicts from str to GitIgnoreSpec. It turns each rule set that has patterns into a DirRules,
 * and any mismatch gives nullopt. native_of_interest then answers for a relative path by asking
 * those rule sets in turn.
 */
#include "rules.hpp"

#include "chatcommon.hpp"

namespace scan {

namespace tw = chat::treewalk;
namespace sf = chat::sysfile;

namespace {

// Objects the predicate is compared against; they live as long as the
// interpreter, like the module.
PyObject *g_ignorerules = nullptr;      // the rules module
PyObject *g_rules_factory = nullptr;    // its git_file_of_interest_filter
PyObject *g_rules_predicate = nullptr;  // its _is_path_of_interest
PyObject *g_partial_type = nullptr;     // functools.partial
PyObject *g_path_type = nullptr;        // pathlib.Path
PyObject *g_ruleset_type = nullptr;     // pathspec.GitIgnoreSpec
const chat::InternedName k_skip_specs{"skip_specs"};

}  // namespace

void init_rules() {
    py::module_ rules = py::module_::import("chat.ask_codebase.tools.ignorerules");
    // inc_ref takes a reference that is never given back, so the raw pointer stays valid for the
    // interpreter's life.
    g_ignorerules = rules.inc_ref().ptr();
    // release hands the new reference to the global, which then owns it.
    g_rules_factory = py::object(rules.attr("git_file_of_interest_filter")).release().ptr();
    g_rules_predicate = py::object(rules.attr("_is_path_of_interest")).release().ptr();
    g_partial_type = chat::import("functools:partial").inc_ref().ptr();
    g_path_type = chat::import("pathlib:Path").inc_ref().ptr();
    g_ruleset_type = chat::import("pathspec:GitIgnoreSpec").inc_ref().ptr();
}

bool is_path_class(py::handle cls) {
    return cls.ptr() == g_path_type;
}

bool is_rules_factory(py::handle factory) {
    return factory.ptr() == g_rules_factory;
}

std::optional<Rules> native_rules(py::handle pred) {
    // An exact type check: a subclass of partial is refused, and so is an empty handle.
    if (!pred || Py_TYPE(pred.ptr()) != reinterpret_cast<PyTypeObject *>(g_partial_type)) return std::nullopt;
    if (py::object(pred.attr("func")).ptr() != g_rules_predicate) return std::nullopt;
    // Bound positional arguments would change how the predicate is called, so any partial with
    // them is refused.
    if (py::len(pred.attr("args")) != 0) return std::nullopt;
    py::object kw = pred.attr("keywords");
    // The keywords must be an exact dict whose only key is skip_specs.
    if (!chat::is_exact_dict(kw) || py::len(kw) != 1 || !kw.contains(py::handle(k_skip_specs)))
        return std::nullopt;
    py::object rule_maps = kw[py::handle(k_skip_specs)];
    if (!chat::is_exact_list(rule_maps)) return std::nullopt;
    py::module_ rules = py::reinterpret_borrow<py::module_>(g_ignorerules);
    // The predicate reaches Path through the rules module's globals; if that name no longer holds
    // pathlib.Path, the native answer could differ, so nothing is made.
    if (py::object(rules.attr("Path")).ptr() != g_path_type) return std::nullopt;

    Rules out;
    for (auto rule_map : rule_maps) {
        if (!chat::is_exact_dict(rule_map)) return std::nullopt;
        for (auto item : py::reinterpret_borrow<py::dict>(rule_map)) {
            if (!chat::is_exact_str(item.first)) return std::nullopt;
            if (Py_TYPE(item.second.ptr()) != reinterpret_cast<PyTypeObject *>(g_ruleset_type))
                return std::nullopt;
            // A rule set without patterns matches nothing.
            if (py::len(item.second.attr("patterns")) == 0) continue;
            // The directory text the rule set applies under, made from the key; a key for which
            // rule_dir gives nothing adds no rule.
            std::optional<py::str> dir =
                chat::dirrules::rule_dir(py::reinterpret_borrow<py::str>(item.first), py::handle(g_path_type));
            if (!dir) continue;
            out.push_back({*dir, py::reinterpret_borrow<py::object>(item.second)});
        }
    }
    return out;
}

bool native_of_interest(const Rules &rules, const tw::NativeString &rel) {
    // Without rules every path is of interest, and no text is made.
    if (rules.empty()) return true;
    // Made once per path and shared by every rule set; the first set that ignores the path
    // decides.
    py::str text = sf::to_text(rel);
    for (const chat::dirrules::DirRules &r : rules)
        if (chat::dirrules::ignores(r, text)) return false;
    return true;
}

}  // namespace scan
