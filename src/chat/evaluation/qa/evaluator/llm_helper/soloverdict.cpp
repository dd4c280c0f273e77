// Judge that answers a YES/NO question about one text, with the model's
// reason after the answer named by explain_token.
#include "function.hpp"

namespace T = chat::types;

namespace {

chat::ModuleRef M;

// The reason is asked for only when the one-token answer equals explain_token, so for the default
// "NO" a YES comes back without one.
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

py::object soloverdict(py::object question, py::object text, py::object explain_token, py::object silent) {
    py::object judgment =
        M.attr("classify_single")(py::arg("question") = question, py::arg("input") = text,
                                  py::arg("silent") = silent, py::arg("explain_token") = explain_token);
    // Only the exact word counts as a yes: "Yes" or "YES." gives false.
    bool verdict = py::object(judgment["answer"]).equal(py::str("YES"));
    // The explanation is present only when the answer matched explain_token, so it is fetched with
    // get; a missing or empty one becomes "".
    py::object reason = judgment.attr("get")("explanation");
    if (!chat::truthy(reason)) reason = py::str("");
    return py::make_tuple(py::bool_(verdict), reason);
}

}  // namespace

PYBIND11_MODULE(soloverdict, m) {
    M.bind(m, {}, {{"typing", {"Tuple"}}, {"chat.evaluation.qa.evaluator.llm_helper.conf", {"guidance"}}});

    // The program's own default matches the function's below, so a call that omits explain_token
    // and one that passes "NO" behave alike.
    m.attr("classify_single") =
        m.attr("guidance")(py::str(CLASSIFY_SINGLE_TEMPLATE), py::arg("explain_token") = "NO");

    // The text must be exactly a str; the question is passed on unchecked.
    chat::def(m, "soloverdict", &soloverdict,
              {chat::arg("question"), chat::arg("text", T::str()).exact(),
               chat::arg("explain_token", py::object(), py::str("NO")),
               chat::arg("silent", py::object(), py::bool_(true))},
              T::Tuple({T::bool_(), T::str()}));
}
