#include "rules.hpp"

#include "chatcommon.hpp"

namespace scan {

namespace tw = chat::treewalk;

namespace {

// Objects the predicate is compared against; they live as long as the
// interpreter, like the module.
PyObject *g_ignorerules = nullptr;      // the rules module
PyObject *g_rules_factory = nullptr;    // its git_file_of_interest_filter
PyObject *g_rules_predicate = nullptr;  // its _is_path_of_interest
PyObject *g_partial_type = nullptr;     // functools.partial
PyObject *g_path_type = nullptr;        // pathlib.Path
PyObject *g_ruleset_type = nullptr;     // pathspec.GitIgnoreSpec
const chat::InternedName k_skip_specs{"skip_specs"}, k_dot{"."};

}  // namespace

void init_rules() {
    py::module_ rules = py::module_::import("chat.ask_codebase.tools.ignorerules");
    g_ignorerules = rules.inc_ref().ptr();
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

    Rules out;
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

bool native_of_interest(const Rules &rules, const tw::NativeString &rel) {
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

}  // namespace scan
