// Deep search: an LLM-steered depth-first walk over repository files that
// gathers the files and the knowledge that answer one question.
#include "boundfn.hpp"
#include "callargs.hpp"
#include "chatcommon.hpp"

#include <string>

namespace {

chat::ModuleRef M;

const char *MOD = "chat.ask_codebase.tools.deepdelve";

// Joined as interpreter text: a path may hold lone surrogates (bytes of a
// name that is not UTF-8), which a round trip through UTF-8 would refuse.
py::str cat(std::initializer_list<py::object> parts) {
    py::list pieces;
    for (const auto &p : parts) pieces.append(py::str(p));
    return py::str("").attr("join")(pieces);
}

py::str s(const char *text) { return py::str(text); }

// One developer-trace line; bold is only ever passed as true.
void dev(py::handle printer, py::object obj, const char *fg = nullptr, bool bold = false) {
    py::object fn = printer.attr("dev");
    if (fg && bold)
        fn(obj, py::arg("fg") = fg, py::arg("bold") = true);
    else if (fg)
        fn(obj, py::arg("fg") = fg);
    else
        fn(obj);
}

// Only the item of each (item, relevance) pair is followed. The re-ranking
// keeps only items that were among the candidates it was shown, so nothing
// the model invents is followed here.
py::list first_items(py::handle ranked) {
    py::list out;
    for (auto pair : ranked) out.append(pair[py::int_(0)]);
    return out;
}

py::list get_definition_files(py::object tokens, py::object current_relpath, py::object root_path) {
    chat::check_list(tokens, "tokens");
    chat::check_str(current_relpath, "current_relpath");
    chat::check_str(root_path, "root_path");
    py::object ospath = M.attr("os").attr("path");
    py::object abspath = ospath.attr("join")(root_path, current_relpath);
    py::object token_list = M.attr("verify_token_list")(tokens);
    chat::check_list(token_list, "token_list", true);

    py::object find_definitions = M.attr("find_definitions");
    py::list def_files;
    for (auto token : token_list) {
        py::object defs = find_definitions(py::arg("abspath") = abspath, py::arg("token") = token);
        py::set file_set;
        for (auto pair : defs) file_set.add(chat::unpack_exact(pair, 2)[1].attr("abspath"));
        for (auto f : file_set) def_files.append(f);
    }
    py::object verified = M.attr("verify_file_list")(def_files, root_path);
    chat::check_list(verified, "def_files", true);

    py::list out;
    py::object relpath = ospath.attr("relpath");
    for (auto f : verified) out.append(relpath(f, root_path));
    return out;
}

py::list _dfs_init_nodes(py::object question, py::object root_path, py::object printer) {
    chat::check_str(question, "question");
    chat::check_str(root_path, "root_path");

    py::object pattern = M.attr("clueharvest")(question);
    py::object pattern_valid = M.attr("is_valid_regex")(pattern);
    dev(printer, s("\nextracted pattern:"), "blue");
    dev(printer, pattern);
    dev(printer, s("\npattern valid?"), "blue");
    dev(printer, pattern_valid);

    py::object initial_paths = py::list();
    bool nonempty_text = chat::is_exact_str(pattern) && py::len(pattern) > 0;
    if (nonempty_text && chat::truthy(pattern_valid)) {
        py::object matches = M.attr("treescan")(root_path, pattern);
        initial_paths = M.attr("process_treescan_output")(matches);
        chat::check_list(initial_paths, "initial_paths", true);
    }

    if (initial_paths.is_none() || py::len(initial_paths) == 0) {
        dev(printer, s("\ninitial_paths by grep is empty, falling back to RelevantFileFinder"), "yellow");
        py::object finder = M.attr("RelevantFileFinder")(py::arg("root_path") = root_path);
        initial_paths = finder.attr("analyze")(question);
        chat::check_list(initial_paths, "initial_paths", true);
        // A finder with no answer means no seeds, not a failed search.
        if (initial_paths.is_none()) initial_paths = py::list();
    }
    dev(printer, s("\ninitial paths:"), "blue");
    dev(printer, initial_paths);

    initial_paths = M.attr("verify_file_list")(initial_paths, root_path);
    chat::check_list(initial_paths, "initial_paths", true);
    dev(printer, s("\nvalidated paths:"), "blue");
    dev(printer, initial_paths);

    py::list seeds = py::reinterpret_borrow<py::list>(initial_paths);
    seeds.attr("reverse")();
    return seeds;
}

// The visit once its step block is open. The text that closes the block is
// left in `closing` for the caller to print, so an error anywhere before it
// finds the block still open.
py::tuple visit_in_step(py::object node, py::object question, py::object root_path,
                        py::object accumulated_knowledge, py::object dfs_mode,
                        py::object docinspect_model_name, py::object printer, py::object &closing) {
    py::object value = node.attr("value");
    py::object file = value;
    py::object result = M.attr("docinspect")(
        py::arg("question") = question, py::arg("file_path") = file,
        py::arg("accumulated_knowledge") = accumulated_knowledge, py::arg("root_path") = root_path,
        py::arg("model_name") = docinspect_model_name);

    if (result.is_none()) {
        closing = cat({s("\nSkip reading "), value, s(" due to exceeding max token.\n```")});
        return py::make_tuple(false, false, accumulated_knowledge, py::list());
    }

    py::object insight = result.attr("insight");
    py::object is_file_relevant = result.attr("is_file_relevant");
    py::object updated_knowledge = result.attr("updated_knowledge");
    py::object is_knowledge_sufficient = result.attr("is_knowledge_sufficient");
    py::object recommended_tokens = result.attr("recommended_tokens");
    py::object recommended_files = result.attr("recommended_files");

    dev(printer, s("--------------------"));
    dev(printer, s("\ninsight:"), "green");
    dev(printer, insight);
    dev(printer, s("\nis_file_relvant:"), "green");
    dev(printer, is_file_relevant);
    dev(printer, s("\nrecommended_tokens:"), "green");
    dev(printer, recommended_tokens);
    dev(printer, s("\nrecommended_files:"), "green");
    dev(printer, recommended_files);

    py::list candidates;
    if (py::len(recommended_files) > 0) {
        py::object resolve = M.attr("resolve_relative_path");
        for (auto f : recommended_files) candidates.append(resolve(file, f));
    }
    py::object resolved_files = M.attr("verify_file_list")(candidates, py::arg("root_path") = root_path);
    chat::check_list(resolved_files, "resolved_files", true);

    dev(printer, s("\nresolved & verifid recommended_files:"), "green");
    dev(printer, resolved_files);
    dev(printer, s("\nupdated_accumulated_knowledge:"), "green");
    dev(printer, updated_knowledge);
    dev(printer, s("\nis_knowledge_sufficient:"), "green");
    dev(printer, is_knowledge_sufficient);
    dev(printer, s("--------------------"));

    bool could_stop_dfs = chat::truthy(is_knowledge_sufficient);
    py::list children_nodes;
    if (!could_stop_dfs) {
        py::object modes = M.attr("DFSMode");
        py::object sortwise = M.attr("sortwise");
        py::object new_files = py::list();

        auto by_files = [&]() -> py::object {
            py::object ranked = sortwise(py::arg("question") = question,
                                         py::arg("knowledge") = updated_knowledge,
                                         py::arg("items") = resolved_files,
                                         py::arg("item_type") = "file", py::arg("printer") = printer);
            return first_items(ranked);
        };
        auto by_tokens = [&]() -> py::object {
            py::object ranked = sortwise(py::arg("question") = question,
                                         py::arg("knowledge") = updated_knowledge,
                                         py::arg("items") = recommended_tokens,
                                         py::arg("item_type") = "token", py::arg("printer") = printer);
            py::list tokens = first_items(ranked);
            py::object defs = M.attr("get_definition_files")(tokens, file, root_path);
            chat::check_list(defs, "new_files", true);
            return defs;
        };

        if (dfs_mode.equal(modes.attr("File"))) {
            new_files = by_files();
        } else if (dfs_mode.equal(modes.attr("Token"))) {
            new_files = by_tokens();
        } else if (dfs_mode.equal(modes.attr("Mixed"))) {
            new_files = by_tokens();
            if (!chat::truthy(new_files)) new_files = by_files();
        }
        new_files.attr("reverse")();
        py::object DFSNode = M.attr("DFSNode");
        py::object depth = py::object(node.attr("depth")) + py::int_(1);
        for (auto f : new_files) children_nodes.append(DFSNode(f, depth));
    }

    py::list leads;
    for (auto child : children_nodes) leads.append(child.attr("value"));
    printer.attr("usr")(cat({s("\nHere's what we've gathered so far: \n"), updated_knowledge, s("\n")}));
    closing = cat({s("\nHere are some interesting leads to explore: \n"), py::repr(leads), s("\n```")});

    return py::make_tuple(is_file_relevant, py::bool_(could_stop_dfs), updated_knowledge, children_nodes);
}

py::tuple _dfs_visit_node(py::object node, py::object question, py::object root_path,
                          py::object accumulated_knowledge, py::object dfs_mode,
                          py::object docinspect_model_name, py::object printer) {
    chat::check_str(question, "question");
    chat::check_str(root_path, "root_path");
    chat::check_str(accumulated_knowledge, "accumulated_knowledge");
    chat::check_str(docinspect_model_name, "docinspect_model_name");

    printer.attr("usr")(cat({s("\n\n```Step\n# Analyzing "), node.attr("value"), s("\n")}));
    py::object closing = py::none();
    py::tuple result;
    try {
        result = visit_in_step(node, question, root_path, accumulated_knowledge, dfs_mode,
                               docinspect_model_name, printer, closing);
    } catch (...) {
        // A block left open would turn all later user output into code. The
        // visit's error is the one that matters: a failure to close is dropped.
        try {
            printer.attr("usr")(s("\n```"));
        } catch (py::error_already_set &) {
        } catch (std::exception &) {
        }
        throw;
    }
    if (!closing.is_none()) printer.attr("usr")(closing);
    return result;
}

py::tuple deepdelve(py::object question, py::object root_path, py::object dfs_mode,
                    py::object dfs_depth, py::object dfs_max_visit,
                    py::object docinspect_model_name, py::object verbose) {
    chat::check_str(question, "question");
    chat::check_str(root_path, "root_path");
    chat::check_int(dfs_depth, "dfs_depth", true);
    chat::check_int(dfs_max_visit, "dfs_max_visit", true);
    chat::check_str(docinspect_model_name, "docinspect_model_name");

    py::object target = M.attr("PrintTarget");
    py::object printer = M.attr("Printer")(chat::truthy(verbose) ? target.attr("Developer") : target.attr("User"));

    dev(printer, s("\n# Start deepdelve with the following parameters"), "yellow", true);
    dev(printer, cat({s("question: "), question}), "yellow");
    dev(printer, cat({s("root_path: "), root_path}), "yellow");
    dev(printer, cat({s("dfs_mode: "), dfs_mode}), "yellow");
    dev(printer, cat({s("dfs_depth: "), dfs_depth}), "yellow");
    dev(printer, cat({s("dfs_max_visit: "), dfs_max_visit}), "yellow");
    dev(printer, cat({s("docinspect_model_name: "), docinspect_model_name}), "yellow");
    dev(printer, cat({s("verbose: "), verbose}), "yellow");

    py::set relevant;
    py::object accumulated_knowledge = py::str("");
    py::set visited;
    py::list stack;
    long loop = 0;

    py::object DFSNode = M.attr("DFSNode");
    py::object seeds = M.attr("_dfs_init_nodes")(question, root_path, printer);
    for (auto path : seeds) stack.append(DFSNode(path, 1));

    bool limit_visits = chat::truthy(dfs_max_visit);
    bool limit_depth = chat::truthy(dfs_depth);
    while (py::len(stack) > 0) {
        ++loop;
        dev(printer, cat({s("\n# DFS Loop "), py::int_(loop), s("  ...")}), "yellow", true);
        dev(printer, s("current stack:"), "blue");
        dev(printer, stack);
        dev(printer, cat({s("visited files ("), py::int_(py::len(visited)), s(" / "), dfs_max_visit, s(") : ")}),
            "blue");
        dev(printer, visited);

        py::object node = stack.attr("pop")();
        if (limit_visits && py::int_(py::len(visited)) >= dfs_max_visit) break;
        py::object value = node.attr("value");
        if (visited.contains(value)) continue;
        py::object depth = node.attr("depth");
        if (limit_depth && depth > dfs_depth) continue;

        dev(printer, cat({s("\ndeepdelve visiting: "), value, s(", depth: "), depth, s(" / "), dfs_depth}),
            "green");
        visited.add(value);

        py::object out = M.attr("_dfs_visit_node")(
            py::arg("node") = node, py::arg("question") = question,
            py::arg("accumulated_knowledge") = accumulated_knowledge, py::arg("root_path") = root_path,
            py::arg("dfs_mode") = dfs_mode, py::arg("docinspect_model_name") = docinspect_model_name,
            py::arg("printer") = printer);
        std::vector<py::object> four = chat::unpack_exact(out, 4);
        accumulated_knowledge = four[2];
        if (chat::truthy(four[0])) relevant.add(value);
        if (chat::truthy(four[1])) break;

        dev(printer, s("\nnew nodes:"), "blue");
        py::object children = four[3];
        dev(printer, children);
        for (auto child : children) {
            if (!visited.contains(child.attr("value"))) stack.append(child);
        }
    }

    py::list files;
    for (auto f : relevant) files.append(f);
    return py::make_tuple(files, accumulated_knowledge);
}

}  // namespace

PYBIND11_MODULE(deepdelve, m) {
    py::options opts;
    opts.disable_function_signatures();
    M.bind(m);

    m.attr("os") = py::module_::import("os");
    m.attr("Enum") = chat::import("enum:Enum");
    for (const char *name : {"List", "Optional", "Set", "Tuple"})
        m.attr(name) = chat::import(std::string("typing:") + name);
    m.attr("docinspect") = chat::import("chat.ask_codebase.assistants.docinspect:docinspect");
    m.attr("RelevantFileFinder") =
        chat::import("chat.ask_codebase.assistants.directory_structure.relevant_file_finder:RelevantFileFinder");
    m.attr("clueharvest") = chat::import("chat.ask_codebase.assistants.clueharvest:clueharvest");
    m.attr("sortwise") = chat::import("chat.ask_codebase.assistants.sortwise:sortwise");
    m.attr("resolve_relative_path") = chat::import("chat.ask_codebase.tools.pathroster:resolve_relative_path");
    m.attr("verify_file_list") = chat::import("chat.ask_codebase.tools.pathroster:verify_file_list");
    m.attr("treescan") = chat::import("chat.ask_codebase.tools.treescan:treescan");
    m.attr("process_treescan_output") = chat::import("chat.ask_codebase.tools.treescan:process_treescan_output");
    m.attr("find_definitions") = chat::import("chat.ask_codebase.tools.static_analysis:find_definitions");
    m.attr("verify_token_list") = chat::import("chat.ask_codebase.tools.chunkmeter:verify_token_list");
    m.attr("is_valid_regex") = chat::import("chat.util.misc:is_valid_regex");
    m.attr("Printer") = chat::import("chat.util.printer:Printer");
    m.attr("PrintTarget") = chat::import("chat.util.printer:PrintTarget");

    py::object mode = chat::make_enum(MOD, "DFSMode", {{"File", 1}, {"Token", 2}, {"Mixed", 3}});
    m.attr("DFSMode") = mode;
    m.attr("DFSNode") = chat::make_namedtuple(MOD, "DFSNode", {"value", "depth"});

    // Function objects with the signature and annotations a Python module's
    // functions would show, bound as the interpreter binds arguments.
    py::object str_t = chat::import("builtins:str");
    py::object bool_t = chat::import("builtins:bool");
    py::object opt_int = chat::typing_sub("Optional", chat::import("builtins:int"));
    py::object str_list = chat::typing_sub("List", str_t);
    py::object printer_t = m.attr("Printer");
    py::object node_t = m.attr("DFSNode");
    auto tuple_of = [](py::tuple items) { return chat::typing_attr("Tuple")[items]; };
    using chat::param;

    m.attr("get_definition_files") = chat::make_bound_function(
        MOD, "get_definition_files",
        {param("tokens", str_list), param("current_relpath", str_t), param("root_path", str_t)}, str_list,
        nullptr, [](chat::BoundArgs &a) -> py::object { return get_definition_files(a[0], a[1], a[2]); });
    m.attr("_dfs_init_nodes") = chat::make_bound_function(
        MOD, "_dfs_init_nodes", {param("question", str_t), param("root_path", str_t), param("printer", printer_t)},
        str_list, nullptr, [](chat::BoundArgs &a) -> py::object { return _dfs_init_nodes(a[0], a[1], a[2]); });
    m.attr("_dfs_visit_node") = chat::make_bound_function(
        MOD, "_dfs_visit_node",
        {param("node", node_t), param("question", str_t), param("root_path", str_t),
         param("accumulated_knowledge", str_t), param("dfs_mode", mode), param("docinspect_model_name", str_t),
         param("printer", printer_t)},
        tuple_of(py::make_tuple(bool_t, bool_t, str_t, chat::typing_sub("List", node_t))), nullptr,
        [](chat::BoundArgs &a) -> py::object { return _dfs_visit_node(a[0], a[1], a[2], a[3], a[4], a[5], a[6]); });
    m.attr("deepdelve") = chat::make_bound_function(
        MOD, "deepdelve",
        {param("question", str_t), param("root_path", str_t), param("dfs_mode", mode, mode.attr("File")),
         param("dfs_depth", opt_int, py::none()), param("dfs_max_visit", opt_int, py::none()),
         param("docinspect_model_name", str_t, py::str("gpt-4-1106-preview")),
         param("verbose", bool_t, py::bool_(true))},
        tuple_of(py::make_tuple(str_list, str_t)), nullptr,
        [](chat::BoundArgs &a) -> py::object { return deepdelve(a[0], a[1], a[2], a[3], a[4], a[5], a[6]); });
}
