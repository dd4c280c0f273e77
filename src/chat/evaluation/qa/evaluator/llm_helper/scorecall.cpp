// Judge that scores a text against a reference answer on a 0-10 scale, with
// the model's reason for the score.
#include "function.hpp"

namespace T = chat::types;

namespace {

chat::ModuleRef M;

const char *RATER_TEMPLATE =
    "\n"
    "{{~#system~}}\n"
    "{{llm.default_system_prompt}}\n"
    "{{~/system}}\n"
    "{{#user~}}\n"
    "Please score the TEXT based on the Reference Answer, using a scale of 0-10.\n"
    "---\n"
    "TEXT: {{input}}\n"
    "---\n"
    "Reference Answer: {{ref_answer}}\n"
    "---\n"
    "Please provide a score even if the answer is not clear, and make sure the response consists of a single number.\n"
    "{{~/user}}\n"
    "{{#assistant~}}\n"
    "{{gen 'score' temperature=0 max_tokens=1}}\n"
    "{{~/assistant~}}\n"
    "{{~#user~}}\n"
    "Please provide a reason for your score.\n"
    "{{~/user}}\n"
    "{{#assistant~}}\n"
    "{{gen 'explanation' temperature=0 max_tokens=200}}\n"
    "{{~/assistant~}}\n";

py::object scorecall(py::object text, py::object ref_answer, py::object silent) {
    py::object judgment = M.attr("rater")(py::arg("input") = text, py::arg("ref_answer") = ref_answer,
                                          py::arg("silent") = silent);
    // The model is asked for a bare number; anything else is an error for the caller.
    py::object score = chat::types::int_()(judgment["score"]);
    py::object reason = judgment["explanation"];
    return py::make_tuple(score, reason);
}

}  // namespace

PYBIND11_MODULE(scorecall, m) {
    M.bind(m, {}, {{"typing", {"Tuple"}}, {"chat.evaluation.qa.evaluator.llm_helper.conf", {"guidance"}}});

    m.attr("rater") = m.attr("guidance")(py::str(RATER_TEMPLATE));

    chat::def(
        m, "scorecall", &scorecall,
        {chat::arg("text"), chat::arg("ref_answer"), chat::arg("silent", py::object(), py::bool_(true))},
        T::Tuple({T::int_(), T::str()}));
}
