// Turns a question into one regular expression for searching a code base:
// the key phrases, identifiers or error messages it names.
#include "assistcall.hpp"
#include "function.hpp"

namespace T = chat::types;

namespace {

// Module handle filled in by the init function; clueharvest reaches json, the completion helper
// and this module's own attributes through it, so the bind must happen before any call.
chat::ModuleRef M;

// Only {question} is a single-brace slot; the braces around each JSON example are doubled so that
// a format-style fill leaves them as literal braces. Rule 6 asks for an empty pattern when nothing
// is found, and that is the same value clueharvest returns when the key is absent.
const char *const PROMPT = R"PROMPT(
As an advanced AI, you are tasked with analyzing the following question to identify any potential key phrases, variable names, or error messages that can be used to search a codebase:
'{question}'

1. Return a JSON object with a single key 'pattern' and a value that is a regex pattern.
2. The regex pattern should be used with the Python `re` module for searching.
3. Focus on extracting key phrases or terms that are most likely to be variable or function names or error messages in a codebase
   and ignore common verbs or less important words like 'is', 'fix', 'run', 'work', 'compute', etc.
4. For compound terms or phrases, consider different combinations of the key components,
   both individually and together, transformed into probable coding naming conventions such as snake_case and camelCase.
   However, if a term already appears to be a function or variable name (e.g., follows snake_case or camelCase conventions),
   return it directly without further modification.
5. Create patterns that are case-insensitive to match both upper and lower case letters,
   consider using the case-insensitive flag '(?i)' in the regex pattern.
6. If you cannot identify any key phrases, variable names, or error messages, the value of 'pattern' should be an empty string.

Example 1:
Question: How do I fix the error in the update_user function?
Return JSON:
{{
    "pattern": "update_user"
}}
Explanation: update_user is a function name and already follows snake_case convention, so return it directly.

Example 2:
Question: Can you help me understand the calculateTax method?
Return JSON:
{{
    "pattern": "calculateTax"
}}
Explanation: calculateTax is a method name and already follows camelCase convention, so return it directly.

Example 3:
Question: What's the architecture of this project?
Return JSON:
{{
    "pattern": ""
}}
Explanation: No key phrases, variable names, or error messages found in this question, so return an empty string.

Example 4:
Question: How to resolve the ImportError in my code?
Return JSON:
{{
    "pattern": "ImportError"
}}
Explanation: ImportError is an error type and already follows camelCase convention, so return it directly.

Example 5:
Question: Does the Azure DevOps plugin support incremental mode?
Return JSON:
{{
    "pattern": "(?i)azure|devops|azure_devops|AzureDevOps|incremental"
}}
Explanation: The key phrases are 'Azure DevOps' and 'incremental'.
For 'Azure DevOps', we consider different combinations of the key components, both individually and together,
and both in snake_case and camelCase conventions.

)PROMPT";

// This constant is published as EXTRACT_PATTERN_MODEL, and clueharvest reads that module attribute
// rather than this constant.
const char *const MODEL = "gpt-4-1106-preview";

// The question is filled into the module's clueharvest_prompt and sent with low temperature in
// JSON mode. The reply text is parsed with json.loads, and only its "pattern" value is kept.
py::object clueharvest(py::object question) {
    py::str prompt = chat::assist::fill_template(M.attr("clueharvest_prompt"), {{"question", question}});
    py::object response = M.attr("create_chat_completion")(
        py::arg("model") = M.attr("EXTRACT_PATTERN_MODEL"),
        py::arg("messages") = chat::assist::user_message(prompt), py::arg("temperature") = 0.1,
        py::arg("response_format") = chat::assist::json_mode());
    py::object answer = M.attr("json").attr("loads")(chat::assist::reply_content(response));
    // A reply without the key yields "", which is the same answer as "nothing found", so the
    // caller cannot tell the two apart.
    py::object pattern = answer.attr("get")("pattern", "");
    // The check is against str with None permitted, so a JSON null for the pattern passes through
    // even though the declared return type is str.
    chat::assist::check_result(pattern, &PyUnicode_Type, /*allow_none=*/true);
    return pattern;
}

}  // namespace

PYBIND11_MODULE(clueharvest, m) {
    // The prompt and model attributes are set on the module right after binding; clueharvest reads
    // them at call time through M.
    M.bind(m, {"json"}, {{"chat.util.openai_util", {"create_chat_completion"}}});
    m.attr("clueharvest_prompt") = py::str(PROMPT);
    m.attr("EXTRACT_PATTERN_MODEL") = py::str(MODEL);
    chat::def(m, "clueharvest", &clueharvest, {chat::arg("question", T::str()).exact()}, T::str());
}
