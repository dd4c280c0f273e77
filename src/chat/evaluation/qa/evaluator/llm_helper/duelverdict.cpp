// Judge that answers a YES/NO question about a pair of texts, optionally with
// the model's reason.
#include "function.hpp"

namespace T = chat::types;

namespace {

// The module's own reference, bound at start-up; classifier_pair, set on the module below, is
// reached through it.
chat::ModuleRef M;

// The answer is held to one token at temperature 0, and the reason is asked for in a second
// exchange only when with_explanation is true.
const char *CLASSIFIER_PAIR_TEMPLATE =
    "\n"
    "{{~#system~}}\n"
    "{{llm.default_system_prompt}}\n"
    "{{~/system}}\n"
    "{{#user~}}\n"
    "Please answer a question about a pair of texts with YES or NO.\n"
    "---\n"
    "QUESTION: {{question}}\n"
    "---\n"
    "TEXT1: {{input1}}\n"
    "---\n"
    "TEXT2: {{input2}}\n"
    "---\n"
    "Please provide a response even if the answer is not clear, and make sure the response consists of a single word, either YES or NO.\n"
    "{{~/user}}\n"
    "{{#assistant~}}\n"
    "{{gen 'answer' temperature=0 max_tokens=1}}\n"
    "{{~/assistant~}}\n"
    "{{#if (with_explanation)~}}\n"
    "{{~#user~}}\n"
    "Please provide a reason for your answer.\n"
    "{{~/user}}\n"
    "{{#assistant~}}\n"
    "{{gen 'explanation' temperature=0 max_tokens=200}}\n"
    "{{~/assistant~}}\n"
    "{{/if}}";

py::object duelverdict(py::object question, py::object text1, py::object text2, py::object with_explanation,
                       py::object silent) {
    // The flag goes into the program as well, so the reason is only generated when it will be
    // returned.
    py::object judgment = M.attr("classifier_pair")(py::arg("question") = question, py::arg("input1") = text1,
                                                    py::arg("input2") = text2, py::arg("silent") = silent,
                                                    py::arg("with_explanation") = with_explanation);
    // Only the exact word counts as a yes.
    bool verdict = py::object(judgment["answer"]).equal(py::str("YES"));
    // Without the flag, the explanation is not read from the program's result and the reason is
    // the empty string.
    py::object reason =
        chat::truthy(with_explanation) ? py::object(judgment["explanation"]) : py::object(py::str(""));
    return py::make_tuple(py::bool_(verdict), reason);
}

}  // namespace

PYBIND11_MODULE(duelverdict, m) {
    M.bind(m, {}, {{"typing", {"Tuple"}}, {"chat.evaluation.qa.evaluator.llm_helper.conf", {"guidance"}}});

    // Built once at import, with with_explanation true by default; each call still passes its own
    // flag.
    m.attr("classifier_pair") =
        m.attr("guidance")(py::str(CLASSIFIER_PAIR_TEMPLATE), py::arg("with_explanation") = true);

    // Both flags default to true, so a plain call is silent and returns (verdict, reason).
    chat::def(m, "duelverdict", &duelverdict,
              {chat::arg("question"), chat::arg("text1"), chat::arg("text2"),
               chat::arg("with_explanation", py::object(), py::bool_(true)),
               chat::arg("silent", py::object(), py::bool_(true))},
              T::Tuple({T::bool_(), T::str()}));
}
