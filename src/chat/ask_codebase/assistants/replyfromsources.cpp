// Writes the final answer to a question from chosen repository files and the
// knowledge gathered while choosing them.
#include "assistcall.hpp"
#include "boundfn.hpp"

namespace {

chat::ModuleRef M;

namespace A = chat::assist;

const char *ANSWER_MODEL = "gpt-4-1106-preview";

const char *PROMPT =
    "\n"
    "I have analyzed the codebase and found the following relevant files:\n"
    "\n"
    "{recommended_files}\n"
    "\n"
    "The contents of these files are as follows:\n"
    "\n"
    "{file_contents}\n"
    "\n"
    "Based on the accumulated knowledge:\n"
    "\n"
    "{accumulated_knowledge}\n"
    "\n"
    "Please provide an answer to the question: {question}\n";

const char *DOC =
    "\n    Retrieve file content and calculate tokens and answer question\n\n"
    "    Args:\n"
    "        question (str): The user-defined question.\n"
    "        root_path (str): The root directory path of the codebase.\n"
    "        recommended_files (List[str]): files whose contents may answer the question\n"
    "        accumulated_knowledge (str): some information collected when finding recommended_files\n"
    "        token_budget (int): the max token can be used in prompt\n\n"
    "    Returns:\n"
    "        Tuple[str, List[str]]: the answer and the files whose contents were sent\n    ";

py::object replyfromsources(chat::BoundArgs &a) {
    py::object question = a[0], root_path = a[1], recommended_files = a[2],
               accumulated_knowledge = a[3], token_budget = a[4];
    chat::check_str(question, "question");
    chat::check_str(root_path, "root_path");
    chat::check_list(recommended_files, "recommended_files");
    chat::check_str(accumulated_knowledge, "accumulated_knowledge");
    chat::check_int(token_budget, "token_budget");

    py::object client = M.attr("OpenAI")();
    py::object encoding = M.attr("tiktoken").attr("encoding_for_model")(M.attr("ANSWER_MODEL"));
    py::object retrieve = M.attr("retrieve_file_content");
    // Compared as the host compares int x float, so budgets beyond double
    // precision still behave as the product does there.
    py::object limit = token_budget * py::float_(0.9);

    py::list reference_files;
    py::list contents;  // file blocks, joined once at the end
    size_t total_tokens = 0;
    A::for_each_item(recommended_files, [&](py::object path) {
        py::object content = retrieve(py::arg("file_path") = path, py::arg("root_path") = root_path);
        size_t n_tokens = A::count_tokens(encoding, content).cast<size_t>();
        // Files are taken from the front only: the first that does not fit
        // ends the list, even if a later one would.
        if (py::int_(total_tokens + n_tokens) > limit) return false;
        reference_files.append(path);
        // Added as the interpreter adds texts, so a path that is no text
        // fails here with its own error.
        contents.append(py::str("\n\nFile: ") + path + py::str("\nContent:\n") + content);
        total_tokens += n_tokens;
        return true;
    });
    py::object file_contents = py::str("").attr("join")(contents);

    py::object prompt = M.attr("PROMPT").attr("format")(
        py::arg("recommended_files") = reference_files, py::arg("file_contents") = file_contents,
        py::arg("accumulated_knowledge") = accumulated_knowledge, py::arg("question") = question);

    py::dict kw;
    kw["client"] = client;
    kw["model"] = M.attr("ANSWER_MODEL");
    kw["messages"] = A::user_message(prompt);
    kw["temperature"] = 0.1;
    py::object response = M.attr("create_chat_completion")(**kw);
    py::object answer = A::reply_content(response);
    return py::make_tuple(answer, reference_files);
}

}  // namespace

PYBIND11_MODULE(replyfromsources, m) {
    py::options opts;
    opts.disable_function_signatures();
    M.bind(m);
    m.attr("tiktoken") = py::module_::import("tiktoken");
    m.attr("OpenAI") = py::module_::import("openai").attr("OpenAI");
    m.attr("retrieve_file_content") =
        py::module_::import("chat.ask_codebase.tools.retrieve_file_content")
            .attr("retrieve_file_content");
    m.attr("create_chat_completion") =
        py::module_::import("chat.util.openai_util").attr("create_chat_completion");
    m.attr("ANSWER_MODEL") = ANSWER_MODEL;
    m.attr("PROMPT") = PROMPT;

    py::object str_t = py::reinterpret_borrow<py::object>((PyObject *)&PyUnicode_Type);
    py::object int_t = py::reinterpret_borrow<py::object>((PyObject *)&PyLong_Type);
    py::object List = chat::typing_attr("List");
    m.attr("replyfromsources") = chat::make_bound_function(
        m.attr("__name__").cast<std::string>(), "replyfromsources",
        {chat::param("question", str_t), chat::param("root_path", str_t),
         chat::param("recommended_files", py::object(List[str_t])),
         chat::param("accumulated_knowledge", str_t),
         chat::param("token_budget", int_t, py::int_(128000))},
        py::object(chat::typing_attr("Tuple")[py::make_tuple(str_t, List[str_t])]), DOC,
        replyfromsources);
}
