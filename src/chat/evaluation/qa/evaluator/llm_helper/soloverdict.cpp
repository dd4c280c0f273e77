// Judge that answers a YES/NO question about one text, with the model's
// reason after the answer named by explain_token.
#include "callargs.hpp"

namespace {

chat::ModuleRef M;
const char *MODULE = "chat.evaluation.qa.evaluator.llm_helper.soloverdict";

const char *CLASSIFY_SINGLE_TEMPLATE =
    "\n"
    "{{~#system~}}\n"
    "{{llm.default_system_prompt}}\n"
    "{{~/system}}\n"
    "\n"
    "{{#user~}}\n"
    "Please answer a question about a text with YES, NO.\n"
    "---\n"
    "QUESTION: {{question}}\n"
    "TEXT: {{input}}\n"
    "---\n"
    "Please provide a response even if the answer is not clear, and make sure the response consists of a single word, either YES or NO.\n"
    "{{~/user}}\n"
    "\n"
    "{{#assistant~}}\n"
    "{{gen 'answer' temperature=0 max_tokens=1}}\n"
    "{{~/assistant~}}\n"
    "\n"
    "{{#if (equal answer explain_token)~}}\n"
    "{{~#user~}}\n"
    "Please provide a reason for your answer.\n"
    "{{~/user}}\n"
    "{{#assistant~}}\n"
    "{{gen 'explanation' temperature=0 max_tokens=200}}\n"
    "{{~/assistant~}}\n"
    "{{/if}}'\n"
    "\n";

py::object soloverdict(const py::object &sig, py::args args, py::kwargs kwargs) {
    py::dict a = chat::bind_call(sig, args, kwargs);
    chat::check_str(a["text"], "text");
    py::object judgment = M.attr("classify_single")(
        py::arg("question") = a["question"], py::arg("input") = a["text"], py::arg("silent") = a["silent"],
        py::arg("explain_token") = a["explain_token"]);
    bool verdict = py::object(judgment["answer"]).equal(py::str("YES"));
    py::object reason = judgment.attr("get")("explanation");
    if (!py::bool_(reason)) reason = py::str("");
    return py::make_tuple(py::bool_(verdict), reason);
}

}  // namespace

PYBIND11_MODULE(soloverdict, m) {
    py::options opts;
    opts.disable_function_signatures();
    M.bind(m);
    py::object builtins = py::module_::import("builtins");
    py::object tuple_t = py::module_::import("typing").attr("Tuple");
    m.attr("Tuple") = tuple_t;
    m.attr("guidance") = py::module_::import("chat.evaluation.qa.evaluator.llm_helper.conf").attr("guidance");

    m.attr("classify_single") =
        m.attr("guidance")(py::str(CLASSIFY_SINGLE_TEMPLATE), py::arg("explain_token") = "NO");

    py::object sig = chat::make_signature(
        {{"question"},
         {"text", "POSITIONAL_OR_KEYWORD", std::nullopt, builtins.attr("str"), true},
         {"explain_token", "POSITIONAL_OR_KEYWORD", py::object(py::str("NO"))},
         {"silent", "POSITIONAL_OR_KEYWORD", py::object(py::bool_(true))}},
        tuple_t[py::make_tuple(builtins.attr("bool"), builtins.attr("str"))]);
    m.attr("soloverdict") = chat::make_function(
        MODULE, "soloverdict", [sig](py::args args, py::kwargs kwargs) { return soloverdict(sig, args, kwargs); },
        nullptr, sig);
}
