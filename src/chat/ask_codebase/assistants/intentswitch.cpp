// Routes a user's query about a repository to one of three operations by
// letting the model pick a tool; the operations themselves run elsewhere.
#include "assistcall.hpp"
#include "function.hpp"

namespace T = chat::types;

namespace {

// Module handle bound in the init function; intentswitch reads the prompt, model, tools and
// completion helper through it at call time.
chat::ModuleRef M;

const char *ROUTER_MODEL = "gpt-4-1106-preview";

// {query} is the only slot in this prompt.
const char *INTENTSWITCH_PROMPT =
    "\n"
    "You're an advanced AI coding assistant. Given a user query, try to determine which function to call to best serve the user.\n"
    "Do not ever attempt to directly answer the user query, even if you have the information. Call search_relevant_code as the default option.\n"
    "Here's the user query:\n"
    "{query}\n";

const char *REF1_DESC = "The first reference (e.g., old commit hash) involved in the diff.";
const char *REF2_DESC = "The second reference (e.g., new commit hash) involved in the diff.";

// Builds a JSON-schema property of type string with the given description.
py::dict string_param(const char *description) {
    py::dict p;
    p["type"] = "string";
    p["description"] = description;
    return p;
}

// Builds one tool entry in the function-calling shape {"type": "function", "function": {name,
// description, parameters}}. The parameters hold an object schema with properties and a required
// list. A falsy argument (None, {} or []) becomes an empty dict or list.
py::object _tool_maker(py::object name, py::object description, py::object parameters, py::object required) {
    if (!chat::truthy(parameters)) parameters = py::dict();
    if (!chat::truthy(required)) required = py::list();

    py::dict params;
    params["type"] = "object";
    params["properties"] = parameters;
    params["required"] = required;
    py::dict function;
    function["name"] = name;
    function["description"] = description;
    function["parameters"] = params;
    py::dict tool;
    tool["type"] = "function";
    tool["function"] = function;
    return tool;
}

// Returns (tool name, arguments dict) and does not run the tool.
py::object intentswitch(py::object query) {
    py::object prompt = chat::assist::fill_template(M.attr("intentswitch_prompt"), {{"query", query}});
    py::dict kw;
    kw["model"] = M.attr("ROUTER_MODEL");
    kw["messages"] = chat::assist::user_message(prompt);
    kw["tools"] = M.attr("router_tools");
    kw["tool_choice"] = "auto";
    kw["temperature"] = 0.1;
    py::object response = M.attr("create_chat_completion")(**kw);
    // Only the first choice is read.
    py::object reply = response.attr("choices")[py::int_(0)].attr("message");

    // The prompt makes the code search the default; a reply without a tool
    // call lands there too.
    py::object tool_name = py::str("search_relevant_code");
    py::dict default_args;
    default_args["question"] = query;
    py::object arguments = default_args;

    py::object tool_calls = reply.attr("tool_calls");
    // tool_calls may be None or empty, and either keeps the default. When the model calls several
    // tools, only the first is used.
    if (chat::truthy(tool_calls)) {
        py::object function = tool_calls[py::int_(0)].attr("function");
        tool_name = function.attr("name");
        // The arguments are parsed from the model's JSON string and not checked against the
        // schema. Because get_stagedelta declares no required parameters, its dict may lack ref1
        // or ref2.
        arguments = M.attr("json").attr("loads")(function.attr("arguments"));
    }
    return py::make_tuple(tool_name, arguments);
}

}  // namespace

PYBIND11_MODULE(intentswitch, m) {
    M.bind(m, {"json"}, {{"chat.util.openai_util", {"create_chat_completion"}}});

    m.attr("ROUTER_MODEL") = ROUTER_MODEL;
    m.attr("intentswitch_prompt") = INTENTSWITCH_PROMPT;

    const py::object Dict = T::typing("Dict");
    // The Python-visible _tool_maker is kept and called with keywords below, so the tools are
    // built the same way a Python caller would build them.
    py::object maker =
        chat::def(m, "_tool_maker", &_tool_maker,
                  {chat::arg("name", T::str()).exact(), chat::arg("description", T::str()).exact(),
                   chat::arg("parameters", T::Optional(Dict), py::none()).exact(),
                   chat::arg("required_parameter_names", T::Optional(T::List(T::str())), py::none()).exact()},
                  T::dict());

    py::dict diff_params;
    diff_params["ref1"] = string_param(REF1_DESC);
    diff_params["ref2"] = string_param(REF2_DESC);
    py::dict dir_params;
    dir_params["dir_path"] = string_param("The reletive path to the directory.");
    py::dict search_params;
    search_params["question"] = string_param("The user's question.");
    // Only get_directory_structure lists a required parameter.
    py::list dir_required;
    dir_required.append("dir_path");

    py::list tools;
    tools.append(maker(py::arg("name") = "get_stagedelta",
                       py::arg("description") =
                           "Get git diff patch between two git refs/commits.\n"
                           "Use \"main\" for ref1 if you're not sure about the base branch.",
                       py::arg("parameters") = diff_params));
    tools.append(maker(py::arg("name") = "get_directory_structure",
                       py::arg("description") = "Return the directory structure under dir_path as a string",
                       py::arg("parameters") = dir_params,
                       py::arg("required_parameter_names") = dir_required));
    tools.append(
        maker(py::arg("name") = "search_relevant_code",
              py::arg("description") = "Search the codebase for relevant code to answer the question",
              py::arg("parameters") = search_params));
    // intentswitch sends this module attribute as its tools list, so rebinding it changes what the
    // router can pick.
    m.attr("router_tools") = tools;

    chat::def(m, "intentswitch", &intentswitch, {chat::arg("query", T::str()).exact()},
              T::Tuple({T::str(), Dict}));
}
