// Diff patch between two revisions of a Git repository.
#include "assistcall.hpp"
#include "function.hpp"

namespace T = chat::types;

namespace {

chat::ModuleRef M;

const char *DOC = "\n    Get the git diff patch between two refs of a repository.\n\n"
                  "    Args:\n"
                  "        repo_path (str): The path of the repository's root directory.\n"
                  "        ref1 (str): The first reference (e.g., old commit hash) involved in the diff.\n"
                  "        ref2 (str): The second reference (e.g., new commit hash) involved in the diff.\n"
                  "        mode: \"..\" diffs ref1 against ref2; \"...\" diffs the merge base of the two\n"
                  "            against ref2, showing only what changed on the ref2 side.\n\n"
                  "    Returns:\n"
                  "        str: The diff patch; empty when the two do not differ.\n\n"
                  "    Raises:\n"
                  "        ValueError: If mode is neither \"..\" nor \"...\".\n    ";

py::object diff(py::object repo, py::object ref1, py::object ref2, py::object mode) {
    // Revisions are resolved to commit objects first and only those reach the
    // git command line, so a reference text can never be read as an option.
    py::object commit1 = repo.attr("commit")(ref1);
    py::object commit2 = repo.attr("commit")(ref2);

    py::object base;
    if (mode.equal(py::str(".."))) {
        base = commit1;
    } else if (mode.equal(py::str("..."))) {
        py::object bases = repo.attr("merge_base")(commit1, commit2);
        base = bases[py::int_(0)];
    } else {
        // Raised with the text object itself: any value's text form, NULs and
        // lone surrogates included, must reach the message unchanged.
        chat::raise_object(py::handle(PyExc_ValueError)(py::str("Invalid mode: {}").format(mode)));
    }
    py::object patch = repo.attr("git").attr("diff")(base, commit2);
    chat::assist::check_result(patch, &PyUnicode_Type, /*allow_none=*/true);
    return patch;
}

// GitPython refuses to import when it finds no git executable. The module
// still imports then, and each call retries, so the caller gets the
// library's own account of what is missing (and a git installed later
// is picked up).
py::object git_library() {
    py::module_ m = M.module();
    if (!py::hasattr(m, "git")) m.attr("git") = py::module_::import("git");
    return m.attr("git");
}

py::object get_stagedelta(py::object repo_path, py::object ref1, py::object ref2, py::object mode) {
    py::object repo = git_library().attr("Repo")(repo_path);
    // The library keeps helper git processes per repository object and frees
    // them only when that object is collected; close it so none outlives the
    // call.
    return chat::with_closing(repo, [&](py::object r) { return diff(r, ref1, ref2, mode); });
}

}  // namespace

PYBIND11_MODULE(stagedelta, m) {
    M.bind(m);
    try {
        chat::bind_modules(m, {"git"});
    } catch (py::error_already_set &e) {
        // Only the library's start-up failure waits for the call; a missing
        // library stays an import error.
        if (!e.matches(PyExc_ImportError) || e.matches(PyExc_ModuleNotFoundError)) throw;
    }
    chat::def(m, "get_stagedelta", &get_stagedelta,
              {chat::arg("repo_path", T::str()).exact(), chat::arg("ref1", T::str()).exact(),
               chat::arg("ref2", T::str()).exact(),
               chat::arg("mode", py::object(), py::str(".."))},
              T::str(), DOC);
}
