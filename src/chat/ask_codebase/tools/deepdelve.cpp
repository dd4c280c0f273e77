// Deep search: an LLM-steered depth-first walk over repository files that
// gathers the files and the knowledge that answer one question.
#include "function.hpp"

#include <string>

namespace T = chat::types;

namespace {

// Module handle bound in PYBIND11_MODULE; every helper, including this module's own registered
// functions such as _dfs_visit_node and get_definition_files, is looked up by name through it at
// call time rather than called directly.
chat::ModuleRef M;

// Only the item of each (item, relevance) pair is followed. The re-ranking
// keeps only items that were among the candidates it was shown, so nothing
// the model invents is followed here.
py::list first_items(py::handle ranked) {
    py::list out;
    // Each ranked entry is indexed as a pair and only index 0 is kept, so the relevance score is
    // dropped while sortwise's order is preserved.
    for (auto pair : ranked) out.append(pair[py::int_(0)]);
    return out;
}

// Maps loosely written tokens to the repository files that define them. The tokens are first
// cleaned by verify_token_list (so "`foo()`" becomes "foo"), then each is looked up from the
// current file's absolute path. The found paths are verified against root_path and returned
// relative to it.
py::list get_definition_files(py::object tokens, py::object current_relpath, py::object root_path) {
    py::object ospath = M.attr("os").attr("path");
    py::object abspath = ospath.attr("join")(root_path, current_relpath);
    py::object token_list = M.attr("verify_token_list")(tokens);
    chat::check_list(token_list, "token_list", true);

    py::object find_definitions = M.attr("find_definitions");
    py::list def_files;
    for (auto token : token_list) {
        py::object defs = find_definitions(py::arg("abspath") = abspath, py::arg("token") = token);
        py::set file_set;
        // Each definition is unpacked as exactly two items; only the second is used, for its
        // abspath, and the set drops repeats within one token.
        for (auto pair : defs) file_set.add(chat::unpack_exact(pair, 2)[1].attr("abspath"));
        // Files come out of the set in no defined order, and a file found for two different tokens
        // is appended twice.
        for (auto f : file_set) def_files.append(f);
    }
    py::object verified = M.attr("verify_file_list")(def_files, root_path);
    chat::check_list(verified, "def_files", true);

    py::list out;
    py::object relpath = ospath.attr("relpath");
    // Verified paths are absolute, so they are turned back into root-relative paths to match the
    // other node values.
    for (auto f : verified) out.append(relpath(f, root_path));
    return out;
}

// Picks the starting files. A regex derived from the question is grepped over the tree first; the
// LLM-driven RelevantFileFinder runs only when that gives nothing. The seeds are returned reversed
// for the caller's stack.
py::list _dfs_init_nodes(py::object question, py::object root_path, py::object printer) {
    py::object pattern = M.attr("clueharvest")(question);
    py::object pattern_valid = M.attr("is_valid_regex")(pattern);
    chat::dev(printer, py::str("\nextracted pattern:"), "blue");
    chat::dev(printer, pattern);
    chat::dev(printer, py::str("\npattern valid?"), "blue");
    chat::dev(printer, pattern_valid);

    py::object initial_paths = py::list();
    // A pattern that is not a str, or is empty, skips the grep entirely, as does a pattern that
    // is_valid_regex rejects.
    bool nonempty_text = chat::is_exact_str(pattern) && py::len(pattern) > 0;
    if (nonempty_text && chat::truthy(pattern_valid)) {
        py::object matches = M.attr("treescan")(root_path, pattern);
        initial_paths = M.attr("process_treescan_output")(matches);
        chat::check_list(initial_paths, "initial_paths", true);
    }

    // The fallback runs both when the grep was skipped and when it ran but matched nothing or
    // returned None.
    if (initial_paths.is_none() || py::len(initial_paths) == 0) {
        chat::dev(printer, py::str("\ninitial_paths by grep is empty, falling back to RelevantFileFinder"),
                  "yellow");
        py::object finder = M.attr("RelevantFileFinder")(py::arg("root_path") = root_path);
        initial_paths = finder.attr("analyze")(question);
        chat::check_list(initial_paths, "initial_paths", true);
        // A finder with no answer means no seeds, not a failed search.
        if (initial_paths.is_none()) initial_paths = py::list();
    }
    chat::dev(printer, py::str("\ninitial paths:"), "blue");
    chat::dev(printer, initial_paths);

    // Verification runs on the paths from either source, so seeds that do not resolve inside
    // root_path are dropped here.
    initial_paths = M.attr("verify_file_list")(initial_paths, root_path);
    chat::check_list(initial_paths, "initial_paths", true);
    chat::dev(printer, py::str("\nvalidated paths:"), "blue");
    chat::dev(printer, initial_paths);

    py::list seeds = py::reinterpret_borrow<py::list>(initial_paths);
    // Reversal makes the first path the first one visited: seeds [a, b, c] become [c, b, a],
    // deepdelve appends them in that order, and pop() takes a from the end.
    seeds.attr("reverse")();
    return seeds;
}

// The visit once its step block is open. The text that closes the block is
// left in `closing` for the caller to print, so an error anywhere before it
// finds the block still open.
py::tuple visit_in_step(py::object node, py::object question, py::object root_path,
                        py::object accumulated_knowledge, py::object dfs_mode,
                        py::object docinspect_model_name, py::object printer, py::object &closing) {
    // The node value is a root-relative path; it is passed to docinspect and used as the base for
    // resolving the paths it recommends.
    py::object value = node.attr("value");
    py::object file = value;
    py::object result =
        M.attr("docinspect")(py::arg("question") = question, py::arg("file_path") = file,
                             py::arg("accumulated_knowledge") = accumulated_knowledge,
                             py::arg("root_path") = root_path, py::arg("model_name") = docinspect_model_name);

    // None from docinspect means the file was too large to read. The visit then reports the file
    // as not relevant and not sufficient, keeps the knowledge unchanged and returns no children.
    if (result.is_none()) {
        closing = chat::join_text(
            {py::str("\nSkip reading "), value, py::str(" due to exceeding max token.\n```")});
        return py::make_tuple(false, false, accumulated_knowledge, py::list());
    }

    py::object insight = result.attr("insight");
    py::object is_file_relevant = result.attr("is_file_relevant");
    py::object updated_knowledge = result.attr("updated_knowledge");
    py::object is_knowledge_sufficient = result.attr("is_knowledge_sufficient");
    py::object recommended_tokens = result.attr("recommended_tokens");
    py::object recommended_files = result.attr("recommended_files");

    chat::dev(printer, py::str("--------------------"));
    chat::dev(printer, py::str("\ninsight:"), "green");
    chat::dev(printer, insight);
    chat::dev(printer, py::str("\nis_file_relvant:"), "green");
    chat::dev(printer, is_file_relevant);
    chat::dev(printer, py::str("\nrecommended_tokens:"), "green");
    chat::dev(printer, recommended_tokens);
    chat::dev(printer, py::str("\nrecommended_files:"), "green");
    chat::dev(printer, recommended_files);

    // Recommended paths are resolved against the current file before verification; an empty
    // recommendation still goes through verification as an empty list.
    py::list candidates;
    if (py::len(recommended_files) > 0) {
        py::object resolve = M.attr("resolve_relative_path");
        for (auto f : recommended_files) candidates.append(resolve(file, f));
    }
    py::object resolved_files = M.attr("verify_file_list")(candidates, py::arg("root_path") = root_path);
    chat::check_list(resolved_files, "resolved_files", true);

    chat::dev(printer, py::str("\nresolved & verifid recommended_files:"), "green");
    chat::dev(printer, resolved_files);
    chat::dev(printer, py::str("\nupdated_accumulated_knowledge:"), "green");
    chat::dev(printer, updated_knowledge);
    chat::dev(printer, py::str("\nis_knowledge_sufficient:"), "green");
    chat::dev(printer, is_knowledge_sufficient);
    chat::dev(printer, py::str("--------------------"));

    // Once the knowledge is judged sufficient, no ranking or child search is done, since deepdelve
    // stops after this visit anyway.
    bool could_stop_dfs = chat::truthy(is_knowledge_sufficient);
    py::list children_nodes;
    if (!could_stop_dfs) {
        py::object modes = M.attr("DFSMode");
        py::object sortwise = M.attr("sortwise");
        py::object new_files = py::list();

        auto by_files = [&]() -> py::object {
            py::object ranked =
                sortwise(py::arg("question") = question, py::arg("knowledge") = updated_knowledge,
                         py::arg("items") = resolved_files, py::arg("item_type") = "file",
                         py::arg("printer") = printer);
            return first_items(ranked);
        };
        auto by_tokens = [&]() -> py::object {
            py::object ranked =
                sortwise(py::arg("question") = question, py::arg("knowledge") = updated_knowledge,
                         py::arg("items") = recommended_tokens, py::arg("item_type") = "token",
                         py::arg("printer") = printer);
            py::list tokens = first_items(ranked);
            py::object defs = M.attr("get_definition_files")(tokens, file, root_path);
            chat::check_list(defs, "new_files", true);
            return defs;
        };

        // A dfs_mode that matches none of the three members leaves new_files as an empty list, so
        // the node gets no children.
        if (dfs_mode.equal(modes.attr("File"))) {
            new_files = by_files();
        } else if (dfs_mode.equal(modes.attr("Token"))) {
            new_files = by_tokens();
        } else if (dfs_mode.equal(modes.attr("Mixed"))) {
            // Mixed tries tokens first and ranks files only when the token route yields nothing,
            // so files recommended alongside useful tokens are ignored.
            new_files = by_tokens();
            if (!chat::truthy(new_files)) new_files = by_files();
        }
        // Reversed so the best-ranked child is popped first: ranked [x, y] becomes [y, x],
        // deepdelve pushes y then x, and pop() returns x.
        new_files.attr("reverse")();
        py::object DFSNode = M.attr("DFSNode");
        // Children sit one level below their parent; deepdelve compares this against dfs_depth.
        py::object depth = py::object(node.attr("depth")) + py::int_(1);
        for (auto f : new_files) children_nodes.append(DFSNode(f, depth));
    }

    py::list leads;
    for (auto child : children_nodes) leads.append(child.attr("value"));
    // The knowledge is printed inside the still-open step block; the leads text is stored in
    // closing so that it is printed only after a normal return.
    printer.attr("usr")(chat::join_text(
        {py::str("\nHere's what we've gathered so far: \n"), updated_knowledge, py::str("\n")}));
    closing = chat::join_text(
        {py::str("\nHere are some interesting leads to explore: \n"), py::repr(leads), py::str("\n```")});

    return py::make_tuple(is_file_relevant, py::bool_(could_stop_dfs), updated_knowledge, children_nodes);
}

// Wraps one visit in a user-visible "```Step" block and makes sure that block is closed whether
// the visit returns or raises.
py::tuple _dfs_visit_node(py::object node, py::object question, py::object root_path,
                          py::object accumulated_knowledge, py::object dfs_mode,
                          py::object docinspect_model_name, py::object printer) {
    printer.attr("usr")(
        chat::join_text({py::str("\n\n```Step\n# Analyzing "), node.attr("value"), py::str("\n")}));
    py::object closing = py::none();
    py::tuple result;
    try {
        result = visit_in_step(node, question, root_path, accumulated_knowledge, dfs_mode,
                               docinspect_model_name, printer, closing);
    } catch (...) {
        // A block left open would turn all later user output into code. The
        // visit's error is the one that matters: a failure to close is dropped.
        try {
            printer.attr("usr")(py::str("\n```"));
        } catch (py::error_already_set &) {
        } catch (std::exception &) {
        }
        // The visit's own exception is rethrown unchanged after the best-effort close.
        throw;
    }
    // Both return paths of visit_in_step set closing, so after a normal return the block is closed
    // here by its final message.
    if (!closing.is_none()) printer.attr("usr")(closing);
    return result;
}

// Runs the search with an explicit stack of DFSNode values. It returns the relevant files together
// with the knowledge text as last updated by docinspect.
py::tuple deepdelve(py::object question, py::object root_path, py::object dfs_mode, py::object dfs_depth,
                    py::object dfs_max_visit, py::object docinspect_model_name, py::object verbose) {
    py::object target = M.attr("PrintTarget");
    py::object printer =
        M.attr("Printer")(chat::truthy(verbose) ? target.attr("Developer") : target.attr("User"));

    chat::dev(printer, py::str("\n# Start deepdelve with the following parameters"), "yellow", true);
    chat::dev(printer, chat::join_text({py::str("question: "), question}), "yellow");
    chat::dev(printer, chat::join_text({py::str("root_path: "), root_path}), "yellow");
    chat::dev(printer, chat::join_text({py::str("dfs_mode: "), dfs_mode}), "yellow");
    chat::dev(printer, chat::join_text({py::str("dfs_depth: "), dfs_depth}), "yellow");
    chat::dev(printer, chat::join_text({py::str("dfs_max_visit: "), dfs_max_visit}), "yellow");
    chat::dev(printer, chat::join_text({py::str("docinspect_model_name: "), docinspect_model_name}),
              "yellow");
    chat::dev(printer, chat::join_text({py::str("verbose: "), verbose}), "yellow");

    // Relevant files are kept in a set, so the returned list has no defined order.
    py::set relevant;
    py::object accumulated_knowledge = py::str("");
    py::set visited;
    py::list stack;
    long loop = 0;

    py::object DFSNode = M.attr("DFSNode");
    py::object seeds = M.attr("_dfs_init_nodes")(question, root_path, printer);
    // Seeds start at depth 1, so a dfs_depth of 1 visits the seeds only.
    for (auto path : seeds) stack.append(DFSNode(path, 1));

    // Limits are tested by truthiness, so None and 0 both mean unlimited.
    bool limit_visits = chat::truthy(dfs_max_visit);
    bool limit_depth = chat::truthy(dfs_depth);
    while (py::len(stack) > 0) {
        ++loop;
        chat::dev(printer, chat::join_text({py::str("\n# DFS Loop "), py::int_(loop), py::str("  ...")}),
                  "yellow", true);
        chat::dev(printer, py::str("current stack:"), "blue");
        chat::dev(printer, stack);
        chat::dev(printer,
                  chat::join_text({py::str("visited files ("), py::int_(py::len(visited)), py::str(" / "),
                                   dfs_max_visit, py::str(") : ")}),
                  "blue");
        chat::dev(printer, visited);

        // The node is popped before the visit limit is tested; breaking discards it along with the
        // rest of the stack.
        py::object node = stack.attr("pop")();
        // The count of distinct visited files is compared, so dfs_max_visit=3 allows exactly three
        // visits.
        if (limit_visits && py::int_(py::len(visited)) >= dfs_max_visit) break;
        py::object value = node.attr("value");
        // A file can be pushed several times before its first visit; later copies are skipped
        // here.
        if (visited.contains(value)) continue;
        py::object depth = node.attr("depth");
        // Nodes deeper than the limit are skipped, not truncated: with dfs_depth 2, depth-3
        // children are still built by the visit but never visited.
        if (limit_depth && depth > dfs_depth) continue;

        chat::dev(printer,
                  chat::join_text({py::str("\ndeepdelve visiting: "), value, py::str(", depth: "), depth,
                                   py::str(" / "), dfs_depth}),
                  "green");
        // Marked as visited before the visit runs, so a file that docinspect skips as too large is
        // not retried from another parent.
        visited.add(value);

        py::object out = M.attr("_dfs_visit_node")(
            py::arg("node") = node, py::arg("question") = question,
            py::arg("accumulated_knowledge") = accumulated_knowledge, py::arg("root_path") = root_path,
            py::arg("dfs_mode") = dfs_mode, py::arg("docinspect_model_name") = docinspect_model_name,
            py::arg("printer") = printer);
        // The visit result must be a four-item tuple: relevance, stop flag, updated knowledge and
        // child nodes.
        std::vector<py::object> four = chat::unpack_exact(out, 4);
        // Knowledge is replaced, not appended, and it is threaded into the next visit.
        accumulated_knowledge = four[2];
        if (chat::truthy(four[0])) relevant.add(value);
        // Relevance is recorded before the stop check, so the file that completes the knowledge is
        // included in the result.
        if (chat::truthy(four[1])) break;

        chat::dev(printer, py::str("\nnew nodes:"), "blue");
        py::object children = four[3];
        chat::dev(printer, children);
        for (auto child : children) {
            // Children already visited are filtered out at push time; unvisited duplicates are
            // left to the check at pop time.
            if (!visited.contains(child.attr("value"))) stack.append(child);
        }
    }

    py::list files;
    for (auto f : relevant) files.append(f);
    return py::make_tuple(files, accumulated_knowledge);
}

}  // namespace

// Imports the helper modules into M, then defines the DFSMode enum and the DFSNode tuple before
// the functions whose argument types refer to them.
PYBIND11_MODULE(deepdelve, m) {
    M.bind(m, {"os"},
           {{"enum", {"Enum"}},
            {"typing", {"List", "Optional", "Set", "Tuple"}},
            {"chat.ask_codebase.assistants.docinspect", {"docinspect"}},
            {"chat.ask_codebase.assistants.directory_structure.relevant_file_finder", {"RelevantFileFinder"}},
            {"chat.ask_codebase.assistants.clueharvest", {"clueharvest"}},
            {"chat.ask_codebase.assistants.sortwise", {"sortwise"}},
            {"chat.ask_codebase.tools.pathroster", {"resolve_relative_path", "verify_file_list"}},
            {"chat.ask_codebase.tools.treescan", {"treescan", "process_treescan_output"}},
            {"chat.ask_codebase.tools.static_analysis", {"find_definitions"}},
            {"chat.ask_codebase.tools.chunkmeter", {"verify_token_list"}},
            {"chat.util.misc", {"is_valid_regex"}},
            {"chat.util.printer", {"Printer", "PrintTarget"}}});
    const std::string mod = chat::module_name(m);

    // Mode values 1 to 3 are the members that visit_in_step compares against.
    py::object mode = chat::make_enum(mod, "DFSMode", {{"File", 1}, {"Token", 2}, {"Mixed", 3}});
    m.attr("DFSMode") = mode;
    py::object node_t = chat::make_namedtuple(mod, "DFSNode", {"value", "depth"});
    // DFSNode is stored on the module because deepdelve and visit_in_step build nodes by fetching
    // it through M.
    m.attr("DFSNode") = node_t;

    const py::object str_list = T::List(T::str());
    const py::object opt_int = T::Optional(T::int_());
    const py::object printer_t = m.attr("Printer");
    chat::def(m, "get_definition_files", &get_definition_files,
              {chat::arg("tokens", str_list).exact(), chat::arg("current_relpath", T::str()).exact(),
               chat::arg("root_path", T::str()).exact()},
              str_list);
    chat::def(m, "_dfs_init_nodes", &_dfs_init_nodes,
              {chat::arg("question", T::str()).exact(), chat::arg("root_path", T::str()).exact(),
               chat::arg("printer", printer_t)},
              str_list);
    chat::def(m, "_dfs_visit_node", &_dfs_visit_node,
              {chat::arg("node", node_t), chat::arg("question", T::str()).exact(),
               chat::arg("root_path", T::str()).exact(), chat::arg("accumulated_knowledge", T::str()).exact(),
               chat::arg("dfs_mode", mode), chat::arg("docinspect_model_name", T::str()).exact(),
               chat::arg("printer", printer_t)},
              T::Tuple({T::bool_(), T::bool_(), T::str(), T::List(node_t)}));
    // By default the search uses File mode, has no depth or visit limit, uses the named docinspect
    // model and prints verbose output.
    chat::def(m, "deepdelve", &deepdelve,
              {chat::arg("question", T::str()).exact(), chat::arg("root_path", T::str()).exact(),
               chat::arg("dfs_mode", mode, mode.attr("File")),
               chat::arg("dfs_depth", opt_int, py::none()).exact(),
               chat::arg("dfs_max_visit", opt_int, py::none()).exact(),
               chat::arg("docinspect_model_name", T::str(), py::str("gpt-4-1106-preview")).exact(),
               chat::arg("verbose", T::bool_(), py::bool_(true))},
              T::Tuple({str_list, T::str()}));
}
