// Asks the model what one repository file contributes to a question, given
// the knowledge gathered so far, and what to examine next.
#include "assistcall.hpp"
#include "function.hpp"

namespace T = chat::types;

namespace {

// Module handle bound in the init function; docinspect reads PROMPTS, _get_prompt,
// MODEL_TOKEN_BUDGET, the result model and the imported helpers through it at call time.
chat::ModuleRef M;

namespace A = chat::assist;

// Source files get this prompt, which asks for recommended_tokens. It has four single-brace slots,
// and the braces around the JSON example are doubled so that they survive a format-style fill.
const char *const CODE_PROMPT = R"PROMPT(
As an advanced code reviewer, your primary objective is to review the presented source code, determine if it helps answer the specified question.
If the information is still insufficient, recommend which tokens should be examined next in the code.
By "tokens", we refer to specific variables, functions, and classes. Do not include characters such as ` or " or ' in the token names.

Given the question: '{question}',
and the accumulated knowledge: {accumulated_knowledge_section}
Consider the following block of source code from file '{file_path}':

```
{file_content}
```

Return a JSON object with the following structure:
- insight: <string> your understanding of the presented file and its relevance to the question
- is_file_relevant: <boolean> is the input file relevant to answering the given questiontrue?
- updated_knowledge: <string> your updated knowledge based on the new insights and any further information needed to answer the question
- is_knowledge_sufficient: <boolean> is the accumulated knowledge sufficient to answer the question?
- recommended_tokens: <list> given the updated accumulated knowledge and to further answer the questiona, return a list of the top 10 tokens to examine next.
                             each element in the list should be an object in this format: {{"token": "<token name>", "reason": "<why the token should be examined>"}}

JSON Format Example:
{{
    "insight": "<your understanding of the presented file and its relevance to the question>",
    "is_file_relevant": <true or false>,
    "updated_knowledge": "<your updated knowledge based on the new insights and any further information needed to answer the question>",
    "is_knowledge_sufficient": <true or false>,
    "recommended_tokens": [
        {{
            "token": "<token name 1>",
            "reason": "<why the token should be examined>"
        }}, 
        {{
            "token": "<token name 2>",
            "reason": "<why the token should be examined>"
        }},
        {{
            "token": "<token name 3>",
            "reason": "<why the token should be examined>"
        }}
    ]
}}

)PROMPT";

// Non-code files get this prompt, which asks for recommended_files instead of tokens. It fills the
// same four slots as the code prompt.
const char *const DOC_PROMPT = R"PROMPT(
As an advanced code reviewer, your primary objective is to review the presented file, determine if it helps answer the specified question.
If the information is still insufficient, recommend which files should be examined next.

Given the question: '{question}',
and the accumulated knowledge: {accumulated_knowledge_section}
Consider the following content from file '{file_path}':

```
{file_content}
```

Return a JSON object with the following structure:
- insight: <string> your understanding of the presented file and its relevance to the question
- is_file_relevant: <boolean> is the input file relevant to answering the given questiontrue?
- updated_knowledge: <string> your updated knowledge based on the new insights and any further information needed to answer the question
- is_knowledge_sufficient: <boolean> is the accumulated knowledge sufficient to answer the question?
- recommended_files: <list> a list of additional files within the current project to examine if needed

JSON Format Example:
{{
    "insight": "<your understanding of the presented file and its relevance to the question>",
    "is_file_relevant": <true or false>,
    "updated_knowledge": "<your updated knowledge based on the new insights and any further information needed to answer the question>",
    "is_knowledge_sufficient": <true or false>,
    "recommended_files": ["<file path 1>", "<file path 2>", "<file path 3>", ...]
}}
)PROMPT";

// Only these two names are accepted when assertions are on, and MODEL_TOKEN_BUDGET has an entry
// for each.
const char *const DEFAULT_MODEL = "gpt-4-1106-preview";
const char *const SMALL_MODEL = "gpt-3.5-turbo-1106";

const char *const DOCINSPECT_DOC = R"DOC(Analyze source file according to a given objective.

    Args:
        question: The question or objective for the code analysis.
        file_path: The path to the file to be analyzed.
        root_path: The path to the root directory of the codebase.
        accumulated_knowledge: The accumulated knowledge from previous code analysis.
    )DOC";

// prompt_type selects a template from the module's PROMPTS. With assertions on, an unknown type
// raises an assertion error; otherwise it fails at the dict lookup with KeyError.
py::object _get_prompt(py::object question, py::object file_path, py::object file_content,
                       py::object accumulated_knowledge_section, py::object prompt_type) {
    py::object prompts = M.attr("PROMPTS");
    if (A::assertions_enabled() && !prompts.contains(prompt_type)) A::raise_assertion();
    py::object filled = A::fill_template(prompts[prompt_type],
                                         {
                                             {"question", question},
                                             {"file_path", file_path},
                                             {"file_content", file_content},
                                             {"accumulated_knowledge_section", accumulated_knowledge_section},
                                         });
    A::check_result(filled, &PyUnicode_Type, /*allow_none=*/false);
    return filled;
}

// Steps in order: check the model name, read the file, build the knowledge section, pick a prompt
// by file kind, check the token budget, call the model, and validate the JSON reply into
// DocInspectResult.
py::object docinspect(py::object question, py::object file_path, py::object root_path,
                      py::object accumulated_knowledge, py::object model_name) {
    // The model check runs only when assertions are enabled. With it skipped, an unknown name gets
    // budget 0 from the .get default, so any non-empty file is skipped, provided the encoding
    // lookup for that name succeeds.
    if (A::assertions_enabled()) {
        std::string model = chat::utf8(model_name);
        if (model != SMALL_MODEL && model != DEFAULT_MODEL)
            A::raise_assertion("model_name must be either 'gpt-3.5-turbo-1106' or 'gpt-4-1106-preview'");
    }

    py::object file_content =
        M.attr("retrieve_file_content")(py::arg("file_path") = file_path, py::arg("root_path") = root_path);

    // None or "" gives the placeholder line. Any other text is wrapped in blank lines, so "X"
    // becomes "\n\nX\n\n".
    py::str section("No accumulated knowledge yet.");
    if (!accumulated_knowledge.is_none() && py::len(accumulated_knowledge) > 0)
        section = chat::join_text({py::str("\n\n"), accumulated_knowledge, py::str("\n\n")});

    // only_code=True makes is_source_code decide between the "code" prompt (tokens) and the "doc"
    // prompt (files).
    bool is_code = chat::truthy(M.attr("is_source_code")(file_path, py::arg("only_code") = true));
    py::object prompt =
        M.attr("_get_prompt")(question, file_path, file_content, section, py::str(is_code ? "code" : "doc"));

    // The prompt is built before this check, but only the file content is counted against the
    // budget.
    py::object token_budget = M.attr("MODEL_TOKEN_BUDGET").attr("get")(model_name, 0);
    py::object encoding = M.attr("tiktoken").attr("encoding_for_model")(model_name);
    py::object token_count = A::count_tokens(encoding, file_content);
    // A file passes at up to 90% of the budget. With the large model, 127000 × 0.9 = 114300, so a
    // 120000-token file is skipped and None is returned; with the small model the limit is 14400.
    if (token_count > token_budget * py::float_(0.9)) {
        // Joined as texts: a file name may carry undecodable bytes as
        // surrogates.
        py::object msg =
            chat::join_text({py::str("Skip analyze_code: token budget exceeded. '"), file_path,
                             py::str("' ("), token_count, py::str("/"), token_budget, py::str(")")});
        M.attr("logger").attr("info")(msg);
        return py::none();
    }

    // Each call creates its own client.
    py::object client = M.attr("OpenAI")();
    py::object response = M.attr("create_chat_completion")(
        client, py::arg("model") = model_name, py::arg("messages") = A::user_message(prompt),
        py::arg("temperature") = 0.1, py::arg("response_format") = A::json_mode());
    // Pydantic parses the reply text directly. A missing required field or a wrong type raises
    // ValidationError, while absent lists fall back to empty.
    return M.attr("DocInspectResult").attr("model_validate_json")(A::reply_content(response));
}

}  // namespace

PYBIND11_MODULE(docinspect, m) {
    M.bind(m, {"tiktoken"},
           {{"loguru", {"logger"}},
            {"openai", {"OpenAI"}},
            {"pydantic", {"BaseModel", "Field"}},
            {"chat.ask_codebase.tools.retrieve_file_content", {"retrieve_file_content"}},
            {"chat.util.misc", {"is_source_code"}},
            {"chat.util.openai_util", {"create_chat_completion"}}});
    const std::string mod = chat::module_name(m);

    // RecommendedToken is also published on the module, and it types the items of
    // recommended_tokens.
    py::object token_cls =
        chat::make_pydantic_model(mod, "RecommendedToken", {{"token", T::str()}, {"reason", T::str()}});
    m.attr("RecommendedToken") = token_cls;

    // Both lists default to empty through a factory, so a reply to the code prompt validates
    // without recommended_files, and a reply to the doc prompt validates without
    // recommended_tokens.
    chat::Field tokens{"recommended_tokens", T::List(token_cls)};
    tokens.default_factory = T::list();
    chat::Field files{"recommended_files", T::List(T::str())};
    files.default_factory = T::list();
    m.attr("DocInspectResult") = chat::make_pydantic_model(mod, "DocInspectResult",
                                                           {{"insight", T::str()},
                                                            {"is_file_relevant", T::bool_()},
                                                            {"updated_knowledge", T::str()},
                                                            {"is_knowledge_sufficient", T::bool_()},
                                                            tokens,
                                                            files});

    // Keyed by the exact model names that docinspect passes to .get; the values are compared
    // against 90% in docinspect.
    py::dict budget;
    budget[SMALL_MODEL] = 16000;
    budget[DEFAULT_MODEL] = 127000;
    m.attr("MODEL_TOKEN_BUDGET") = budget;

    // The keys match the "code" and "doc" strings that docinspect chooses between.
    py::dict prompts;
    prompts["code"] = py::str(CODE_PROMPT);
    prompts["doc"] = py::str(DOC_PROMPT);
    m.attr("PROMPTS") = prompts;

    chat::def(m, "_get_prompt", &_get_prompt,
              {chat::arg("question", T::str()).exact(), chat::arg("file_path", T::str()).exact(),
               chat::arg("file_content", T::str()).exact(),
               chat::arg("accumulated_knowledge_section", T::str()).exact(),
               chat::arg("prompt_type", T::str(), py::str("code")).exact()},
              T::str());
    // accumulated_knowledge accepts None as well as the default "", and both produce the
    // placeholder section.
    chat::def(m, "docinspect", &docinspect,
              {chat::arg("question", T::str()).exact(), chat::arg("file_path", T::str()).exact(),
               chat::arg("root_path", T::str()).exact(),
               chat::arg("accumulated_knowledge", T::Optional(T::str()), py::str("")).exact(),
               chat::arg("model_name", T::str(), py::str(DEFAULT_MODEL)).exact()},
              T::Optional(m.attr("DocInspectResult")), DOCINSPECT_DOC);
}
