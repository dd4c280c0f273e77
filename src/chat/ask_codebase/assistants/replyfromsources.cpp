// Writes the final answer to a question from chosen repository files and the
// knowledge gathered while choosing them.
#include "assistcall.hpp"
#include "function.hpp"

namespace T = chat::types;

namespace {

chat::ModuleRef M;

namespace A = chat::assist;

const char *ANSWER_MODEL = "gpt-4-1106-preview";

const char *PROMPT = "\n"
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

py::object replyfromsources(py::object question, py::object root_path, py::object recommended_files,
                            py::object accumulated_knowledge, py::object token_budget) {
    py::object client = M.attr("OpenAI")();
    py::object encoding = M.attr("tiktoken").attr("encoding_for_model")(M.attr("ANSWER_MODEL"));
    py::object retrieve = M.attr("retrieve_file_content");
    // Compared as the host compares int x float, so budgets beyond double
    // precision still behave as the product does there.
    py::object limit = token_budget * py::float_(0.9);

    py::list reference_files;
    py::list contents;  // file blocks, joined once at the end
    size_t total_tokens = 0;
    // Walked as a for-loop walks a list: the length is read again at every step
    // and each item is held while its file is read, as that code may change the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(recommended_files.ptr()); ++i) {
        py::object path = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(recommended_files.ptr(), i));
        py::object content = retrieve(py::arg("file_path") = path, py::arg("root_path") = root_path);
        size_t n_tokens = A::count_tokens(encoding, content).cast<size_t>();
        // Files are taken from the front only: the first that does not fit
        // ends the list, even if a later one would.
        if (py::int_(total_tokens + n_tokens) > limit) break;
        reference_files.append(path);
        // Added as the interpreter adds texts, so a path that is no text
        // fails here with its own error.
        contents.append(py::str("\n\nFile: ") + path + py::str("\nContent:\n") + content);
        total_tokens += n_tokens;
    }
    py::object file_contents = py::str("").attr("join")(contents);

    py::object prompt = A::fill_template(M.attr("PROMPT"), {{"recommended_files", reference_files},
                                                            {"file_contents", file_contents},
                                                            {"accumulated_knowledge", accumulated_knowledge},
                                                            {"question", question}});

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
    M.bind(m, {"tiktoken"},
           {{"openai", {"OpenAI"}},
            {"chat.ask_codebase.tools.retrieve_file_content", {"retrieve_file_content"}},
            {"chat.util.openai_util", {"create_chat_completion"}}});
    m.attr("ANSWER_MODEL") = ANSWER_MODEL;
    m.attr("PROMPT") = PROMPT;
    chat::def(m, "replyfromsources", &replyfromsources,
              {chat::arg("question", T::str()).exact(), chat::arg("root_path", T::str()).exact(),
               chat::arg("recommended_files", T::List(T::str())).exact(),
               chat::arg("accumulated_knowledge", T::str()).exact(),
               chat::arg("token_budget", T::int_(), py::int_(128000)).exact()},
              T::Tuple({T::str(), T::List(T::str())}), DOC);
}
