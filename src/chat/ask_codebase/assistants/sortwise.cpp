// Orders candidate identifiers or file paths by their relevance to a
// question, given the knowledge gathered so far, with one model request.
#include "assistcall.hpp"
#include "function.hpp"

namespace T = chat::types;

namespace {

chat::ModuleRef M;

namespace A = chat::assist;

const char *const TOKEN_PROMPT = R"PROMPT(
You're an advanced coding assistant. A user will present a coding question, and you'll be provided with a list of code tokens.
Each token comes with an explanation of why it may be relevant to the question.
Based on the provided accumulated knowledge from previous analysis, respond with the tokens you should consult to answer the question, ordered by relevance.
Assign a relevance score from 1 to 10 to each token, indicating how relevant you believe it is to the question.
Do not include any tokens that you deem irrelevant.
Only include tokens that are presented in the token list.

Answer in JSON format:
{{
    "result": [
        {{"item": "<most relevant token name>", "relevance": 7}},
        {{"item": "<2nd most relevant token name>", "relevance": 4}},
        {{"item": "<3rd most relevant token name>", "relevance": 3}}
    ]
}}

Let's try this now:
{tokens}
Question: {question}
Accumulated Knowledge: {accumulated_knowledge}
Answer:
)PROMPT";

const char *const FILE_PROMPT = R"PROMPT(
You're an advanced coding assistant. A user will present a coding question, and you'll be provided with a list of code files.
Based on the accumulated knowledge from previous analysis, respond with the files you should consult to answer the question, ordered by their relevance.
Assign a relevance score from 1 to 10 to each file, indicating how relevant you believe it is to the question.
Exclude any files that you deem irrelevant.
Only include file paths that are presented in the file path list.

Answer in JSON format:
{{
    "result": [
        {{"item": "<most relevant file path>", "relevance": 7}},
        {{"item": "<2nd most relevant file path>", "relevance": 4}},
        {{"item": "<3rd most relevant file path>", "relevance": 3}}
    ]
}}

Let's try this now:
{files}
Question: {question}
Accumulated Knowledge: {accumulated_knowledge}
Answer:
)PROMPT";

const char *const MODEL = "gpt-3.5-turbo-1106";

const char *const SORTWISE_DOC =
    R"DOC(Rerank a list of items based on the accumulated knowledge from previous analysis.
    The item can be either RecommendedToken or file path.
    )DOC";

// Builds the message that concatenating a non-str to a str raises in the interpreter, naming the
// object's type; for example, an int token gives: can only concatenate str (not "int") to str.
[[noreturn]] void raise_concat_error(py::handle item) {
    throw py::type_error(std::string("can only concatenate str (not \"") + Py_TYPE(item.ptr())->tp_name +
                         "\") to str");
}

// Lists the items in the chosen prompt and makes one JSON-mode request at temperature 0.1. From
// the parsed reply's "result" entries, it keeps only those whose item is an offered str, as (item,
// relevance) pairs in the model's order. Relevance is passed through unchecked, and an item the
// model repeats is kept each time.
py::object sortwise(py::object question, py::object knowledge, py::object items, py::object item_type,
                    py::object printer) {
    const std::string type = chat::utf8(item_type);
    // The type check runs only when assertions are enabled; without it, any item_type other than
    // "token" takes the file branch below.
    const bool asserts = A::assertions_enabled();
    if (asserts && type != "token" && type != "file")
        A::raise_assertion("item_type must be either 'token' or 'file'");

    const bool trace = chat::truthy(printer);
    if (trace) {
        chat::dev(printer, py::str("Reranking " + type + "..."), "blue");
        chat::dev(printer, chat::join_text({py::str("items: "), items}));
    }

    // An empty list returns before any request is made, though the trace above is still printed.
    if (py::len(items) == 0) return py::list();

    // The model is told to answer only with listed candidates; what it
    // answers otherwise (an invented path, a misspelt identifier) is dropped
    // below, so a caller never follows something that was not offered.
    py::set candidates;
    py::list lines;  // joined as texts: a path may carry undecodable bytes as surrogates
    const char *tmpl_name;
    const char *list_field;
    if (type == "token") {
        // The template is fetched by its module attribute name at each call, so replacing
        // rerank_token_prompt on the module changes the prompt sent.
        tmpl_name = "rerank_token_prompt";
        list_field = "tokens";
        py::object token_cls = M.attr("RecommendedToken");
        for (auto item : items) {
            // With assertions off, any object whose token and reason attributes are str is
            // accepted.
            if (asserts && !py::isinstance(item, token_cls))
                A::raise_assertion(
                    "items must be a list of RecommendedToken objects when item_type is 'token'");
            py::object token = item.attr("token");
            py::object reason = item.attr("reason");
            // Checked before the concatenation so that the error names the offending attribute's
            // type, as plain text addition would.
            if (!PyUnicode_Check(token.ptr())) raise_concat_error(token);
            if (!PyUnicode_Check(reason.ptr())) raise_concat_error(reason);
            // For example, a token "parse_args" with reason "reads flags" gives the line "-
            // parse_args | reads flags\n".
            lines.append(py::str("- ") + token + py::str(" | ") + reason + py::str("\n"));
            // Only the token becomes a candidate; the reason is context for the model.
            candidates.add(token);
        }
    } else {
        tmpl_name = "rerank_file_prompt";
        list_field = "files";
        for (auto item : items) {
            // With assertions on, a non-str item raises the assertion; otherwise it raises the
            // concatenation TypeError.
            if (!PyUnicode_Check(item.ptr())) {
                if (asserts) A::raise_assertion("items must be a list of str when item_type is 'file'");
                raise_concat_error(item);
            }
            lines.append(py::str("- ") + item + py::str("\n"));
            candidates.add(item);
        }
    }

    // Lines are joined with no separator because each one already ends with a newline.
    py::str prompt = A::fill_template(M.attr(tmpl_name), {{list_field, py::str("").attr("join")(lines)},
                                                          {"question", question},
                                                          {"accumulated_knowledge", knowledge}});
    py::object response = M.attr("create_chat_completion")(
        py::arg("model") = M.attr("RERANK_MODEL"), py::arg("messages") = A::user_message(prompt),
        py::arg("response_format") = A::json_mode(), py::arg("temperature") = 0.1);
    py::object answer = M.attr("json").attr("loads")(A::reply_content(response));

    py::list ranked;
    // A reply without "result", or an entry without "item" or "relevance", raises the lookup error
    // instead of being skipped.
    for (auto entry : answer[py::str("result")]) {
        py::object item = entry[py::str("item")];
        py::object relevance = entry[py::str("relevance")];
        // The str check comes first because an unhashable item, such as a list, would make the set
        // lookup raise.
        if (!PyUnicode_Check(item.ptr()) || !candidates.contains(item)) continue;
        ranked.append(py::make_tuple(item, relevance));
    }

    if (trace) {
        chat::dev(printer, py::str("reranked_items:"), "green");
        chat::dev(printer, ranked);
    }
    return ranked;
}

}  // namespace

PYBIND11_MODULE(sortwise, m) {
    M.bind(m, {"json"},
           {{"chat.ask_codebase.assistants.docinspect", {"RecommendedToken"}},
            {"chat.util.openai_util", {"create_chat_completion"}},
            {"chat.util.printer", {"Printer"}}});

    // The model and prompts are published as module attributes, and sortwise reads them back by
    // name at each call.
    m.attr("RERANK_MODEL") = py::str(MODEL);
    m.attr("rerank_token_prompt") = py::str(TOKEN_PROMPT);
    m.attr("rerank_file_prompt") = py::str(FILE_PROMPT);

    // str | RecommendedToken, as the union the interpreter makes
    py::object str_or_token =
        py::reinterpret_steal<py::object>(PyNumber_Or(T::str().ptr(), m.attr("RecommendedToken").ptr()));
    // PyNumber_Or returns null with the Python error set when the union cannot be formed.
    if (!str_or_token) throw py::error_already_set();
    // The declared relevance type is int, but whatever value the model answered is returned as
    // given.
    chat::def(m, "sortwise", &sortwise,
              {chat::arg("question", T::str()).exact(), chat::arg("knowledge", T::str()).exact(),
               chat::arg("items", T::List(str_or_token)).exact(),
               chat::arg("item_type", T::str(), py::str("token")).exact(),
               chat::arg("printer", T::Optional(m.attr("Printer")), py::none())},
              T::List(T::Tuple({T::str(), T::int_()})), SORTWISE_DOC);
}
