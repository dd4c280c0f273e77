// Reviews a diff between two revisions against a user's query.
#include "assistcall.hpp"
#include "boundfn.hpp"

namespace {

chat::ModuleRef M;

namespace A = chat::assist;

const char *REVIEW_MODEL = "gpt-3.5-turbo-1106";

const char *REVIEW_PROMPT =
    "\n"
    "You're an advanced AI code reviewer.\n"
    "Given a user query and a diff patch, review the diff patch, summarize the changes, and address the user query.\n"
    "\n"
    "Return a JSON object with your answer under the key 'review'.\n"
    "JSON Format Example:\n"
    "{{\n"
    "    \"review\": \"<A comprehensive review of the changes in the diff_patch addressing the user's query>\"\n"
    "}}\n"
    "\n"
    "The user query is as follows:\n"
    "\n"
    "{user_query}\n"
    "\n"
    "Here's the diff patch between {ref1} and {ref2}:\n"
    "\n"
    "{diff_patch}\n";

const char *DOC =
    "\n    Review a given git diff patch, summarize the changes, and address the user's query.\n\n"
    "    Args:\n"
    "        user_query (str): The user's query or concern regarding the changes.\n"
    "        ref1 (str): The first reference (e.g., old commit hash) involved in the diff.\n"
    "        ref2 (str): The second reference (e.g., new commit hash) involved in the diff.\n"
    "        diff_patch (str): The git diff patch containing the changes between ref1 and ref2.\n\n"
    "    Returns:\n"
    "        str: The review of the changes.\n\n"
    "    Raises:\n"
    "        ValueError: If the tokens of the diff_patch exceed the set token budget.\n    ";

py::object review_stagedelta(chat::BoundArgs &a) {
    const char *names[] = {"user_query", "ref1", "ref2", "diff_patch"};
    for (int i = 0; i < 4; ++i) chat::check_str(a[i], names[i]);
    py::object user_query = a[0], ref1 = a[1], ref2 = a[2], diff_patch = a[3];

    py::object encoding = M.attr("tiktoken").attr("encoding_for_model")(M.attr("REVIEW_MODEL"));
    const double token_budget = 16000;
    // Only the diff is counted: the template and the query are small beside it.
    size_t n_tokens = A::count_tokens(encoding, diff_patch).cast<size_t>();
    if (static_cast<double>(n_tokens) > token_budget * 0.95)
        throw py::value_error("Token budget exceeded while processing diff patch");

    py::object prompt = M.attr("review_stagedelta_prompt")
                            .attr("format")(py::arg("user_query") = user_query,
                                            py::arg("ref1") = ref1, py::arg("ref2") = ref2,
                                            py::arg("diff_patch") = diff_patch);

    py::dict kw;
    kw["model"] = M.attr("REVIEW_MODEL");
    kw["messages"] = A::user_message(prompt);
    kw["temperature"] = 0.1;
    kw["response_format"] = A::json_mode();
    py::object response = M.attr("create_chat_completion")(**kw);
    py::object answer = M.attr("json").attr("loads")(A::reply_content(response));
    py::object review = answer.attr("get")("review", "");
    A::check_result(review, &PyUnicode_Type, /*allow_none=*/true);
    return review;
}

}  // namespace

PYBIND11_MODULE(patchcritic, m) {
    py::options opts;
    opts.disable_function_signatures();
    M.bind(m);
    m.attr("json") = py::module_::import("json");
    m.attr("tiktoken") = py::module_::import("tiktoken");
    m.attr("create_chat_completion") =
        py::module_::import("chat.util.openai_util").attr("create_chat_completion");
    m.attr("REVIEW_MODEL") = REVIEW_MODEL;
    m.attr("review_stagedelta_prompt") = REVIEW_PROMPT;

    py::object str_t = py::reinterpret_borrow<py::object>((PyObject *)&PyUnicode_Type);
    m.attr("review_stagedelta") = chat::make_bound_function(
        m.attr("__name__").cast<std::string>(), "review_stagedelta",
        {chat::param("user_query", str_t), chat::param("ref1", str_t), chat::param("ref2", str_t),
         chat::param("diff_patch", str_t)},
        str_t, DOC, review_stagedelta);
}
