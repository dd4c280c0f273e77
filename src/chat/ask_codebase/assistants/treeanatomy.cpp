// Proposes the files of a repository most worth examining for an objective,
// judging from the directory tree alone. A tree too large for one request is
// first narrowed to the directories the model deems key.
#include "assistcall.hpp"
#include "function.hpp"

namespace T = chat::types;

namespace {

chat::ModuleRef M;

namespace A = chat::assist;

// Published as treeanatomy_prompt and read by that name when the final file request is made.
const char *const FILE_PROMPT = R"PROMPT(
As an advanced AI, you're given the task to understand the structure of a codebase, infer the purpose of each directory,
and identify the top 10 key files relevant to a specific objective or question.
Your goal is not to analyze the code within the files, but rather to analyze the structure of the project
and determine which files might contain the necessary information or code to meet the user's needs.
Here's the entire directory structure of the project:

```
{directory_structure}
```

Based on your understanding and the following objective or question '{objective}',
return a JSON object with the following structure:
- files: <list> a list of the top 10 file paths you recommend examining. Use paths relative to the root of the project, and do not include the root path itself.

JSON Format Example:
{{
    "files": ["<file1>", "<file2>", "<file3>", ..., "<file10>"]
}}

)PROMPT";

// Published as treeanatomy_prompt2 and used only when the full tree exceeds the threshold.
const char *const DIR_PROMPT = R"PROMPT(
As an advanced AI, you're given the task to understand the structure of a codebase, infer the purpose of each directory,
and identify the top 10 key directories relevant to a specific objective or question.
Your goal is not to analyze the code within the files, but rather to analyze the structure of the project
and determine which directories might contain the necessary information or code to meet the user's needs.
Here's the entire directory structure of the project:

```
{directory_structure}
```

Based on your understanding and the following objective or question '{objective}',
return a JSON object with the following structure:
- dirs: <list> a list of the top 30 directory paths you recommend examining. Use paths relative to the root of the project, and do not include the root path itself.

JSON Format Example:
{{
    "dirs": ["<dir1>", "<dir2>", "<dir3>", ..., "<dir30>"]
}}


)PROMPT";

// DIR_MODEL receives the directories-only tree; FILE_MODEL receives the final tree, and its
// encoding also counts the tokens.
const char *const DIR_MODEL = "gpt-4-1106-preview";
const char *const FILE_MODEL = "gpt-3.5-turbo-1106";
// The comparison is strict, so a tree of exactly 15500 tokens is sent whole and one of 15501
// tokens is narrowed first.
const long NARROWING_THRESHOLD = 15500;

const char *const TREEANATOMY_DOC = R"DOC(
    treeanatomy is an AI tool that processes your project's directory structure with a user-defined objective or question in mind.
    It identifies the top 10 files most likely to assist in achieving your goal or answering your query.
    )DOC";

// One JSON-mode request at temperature 0.1; a reply that is not valid JSON raises from json.loads.
py::object ask(py::handle client, const char *model, py::handle prompt) {
    py::object response = M.attr("create_chat_completion")(
        py::arg("client") = client, py::arg("model") = model, py::arg("messages") = A::user_message(prompt),
        py::arg("temperature") = 0.1, py::arg("response_format") = A::json_mode());
    return M.attr("json").attr("loads")(A::reply_content(response));
}

// Renders the whole tree and counts its tokens. If the count is over the threshold, it asks
// DIR_MODEL for key directories and renders again with files only in those. It then asks
// FILE_MODEL for files and returns its "files" list.
py::object treeanatomy(py::object objective, py::object root_path) {
    // A new client is made on every call, and both requests share it.
    py::object client = M.attr("OpenAI")();
    py::object encoding = M.attr("tiktoken").attr("encoding_for_model")(FILE_MODEL);
    py::object visualize = M.attr("visualize_directory_structure");

    py::object tree = visualize(root_path);
    // Counted with FILE_MODEL's encoding because that model is the one that receives the tree.
    py::int_ token_count = A::count_tokens(encoding, tree);
    if (token_count.cast<long long>() > NARROWING_THRESHOLD) {
        py::object dirs_tree = visualize(py::arg("dir_path") = root_path, py::arg("show_only_dirs") = true);
        py::str prompt = A::fill_template(M.attr("treeanatomy_prompt2"),
                                          {{"directory_structure", dirs_tree}, {"objective", objective}});
        // A reply without "dirs" yields an empty list, which is passed on as it is.
        py::object key_dirs = ask(client, DIR_MODEL, prompt).attr("get")("dirs", py::list());
        // The narrowed tree is not counted again and is sent even if it is still over the
        // threshold.
        tree = visualize(py::arg("dir_path") = root_path, py::arg("files_in_dirs_only") = key_dirs);
    }

    py::str prompt = A::fill_template(M.attr("treeanatomy_prompt"),
                                      {{"directory_structure", tree}, {"objective", objective}});
    // A reply without "files" yields an empty list.
    py::object files = ask(client, FILE_MODEL, prompt).attr("get")("files", py::list());
    A::check_result(files, &PyList_Type, /*allow_none=*/true);
    return files;
}

}  // namespace

PYBIND11_MODULE(treeanatomy, m) {
    M.bind(m, {"json", "tiktoken"},
           {{"openai", {"OpenAI"}},
            {"chat.ask_codebase.tools.visualize_directory_structure", {"visualize_directory_structure"}},
            {"chat.util.openai_util", {"create_chat_completion"}}});

    m.attr("treeanatomy_prompt") = py::str(FILE_PROMPT);
    m.attr("treeanatomy_prompt2") = py::str(DIR_PROMPT);

    chat::def(m, "treeanatomy", &treeanatomy,
              {chat::arg("objective", T::str()).exact(), chat::arg("root_path", T::str()).exact()},
              T::List(T::str()), TREEANATOMY_DOC);
}
