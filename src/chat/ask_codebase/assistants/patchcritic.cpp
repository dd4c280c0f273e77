// Reviews a diff between two revisions against a user's query.
#include "assistcall.hpp"
#include "function.hpp"

namespace T = chat::types;

namespace {

// Module handle bound in the init function; review_stagedelta reads json, tiktoken, the prompt,
// the model and the completion helper through it.
chat::ModuleRef M;

namespace A = chat::assist;

// The same name picks both the tokenizer and the model that is called.
const char *REVIEW_MODEL = "gpt-3.5-turbo-1106";

// Four single-brace slots: user_query, ref1, ref2 and diff_patch. The braces around the JSON
// example are doubled so that they survive a format-style fill.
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

py::object review_stagedelta(py::object user_query, py::object ref1, py::object ref2, py::object diff_patch) {
    py::object encoding = M.attr("tiktoken").attr("encoding_for_model")(M.attr("REVIEW_MODEL"));
    // The budget is fixed here rather than taken per model, and only 95% of it, 15200 tokens, is
    // allowed. A 15201-token diff raises ValueError before any request is made, while 15200
    // passes.
    const double token_budget = 16000;
    // Only the diff is counted: the template and the query are small beside it.
    size_t n_tokens = A::count_tokens(encoding, diff_patch).cast<size_t>();
    if (static_cast<double>(n_tokens) > token_budget * 0.95)
        chat::raise_error(PyExc_ValueError, "Token budget exceeded while processing diff patch");

    py::object prompt = A::fill_template(
        M.attr("review_stagedelta_prompt"),
        {{"user_query", user_query}, {"ref1", ref1}, {"ref2", ref2}, {"diff_patch", diff_patch}});

    py::dict kw;
    kw["model"] = M.attr("REVIEW_MODEL");
    kw["messages"] = A::user_message(prompt);
    kw["temperature"] = 0.1;
    kw["response_format"] = A::json_mode();
    py::object response = M.attr("create_chat_completion")(**kw);
    py::object answer = M.attr("json").attr("loads")(A::reply_content(response));
    // A reply without "review" yields "", and a JSON null also passes the check because None is
    // permitted.
    py::object review = answer.attr("get")("review", "");
    A::check_result(review, &PyUnicode_Type, /*allow_none=*/true);
    return review;
}

}  // namespace

PYBIND11_MODULE(patchcritic, m) {
    // Both json and tiktoken are bound, since the function both counts tokens and parses the
    // reply.
    M.bind(m, {"json", "tiktoken"}, {{"chat.util.openai_util", {"create_chat_completion"}}});
    m.attr("REVIEW_MODEL") = REVIEW_MODEL;
    m.attr("review_stagedelta_prompt") = REVIEW_PROMPT;
    chat::def(m, "review_stagedelta", &review_stagedelta,
              {chat::arg("user_query", T::str()).exact(), chat::arg("ref1", T::str()).exact(),
               chat::arg("ref2", T::str()).exact(), chat::arg("diff_patch", T::str()).exact()},
              T::str(), DOC);
}
