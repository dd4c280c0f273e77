// Judge that scores a text against a reference answer on a 0-10 scale, with
// the model's reason for the score.
#include "callargs.hpp"

namespace {

chat::ModuleRef M;
const char *MODULE = "chat.evaluation.qa.evaluator.llm_helper.scorecall";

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

py::object scorecall(const py::object &sig, py::args args, py::kwargs kwargs) {
    py::dict a = chat::bind_call(sig, args, kwargs);
    py::object judgment = M.attr("rater")(py::arg("input") = a["text"], py::arg("ref_answer") = a["ref_answer"],
                                          py::arg("silent") = a["silent"]);
    // The model is asked for a bare number; anything else is an error for the caller.
    py::object score = py::module_::import("builtins").attr("int")(judgment["score"]);
    py::object reason = judgment["explanation"];
    return py::make_tuple(score, reason);
}

}  // namespace

PYBIND11_MODULE(scorecall, m) {
    py::options opts;
    opts.disable_function_signatures();
    M.bind(m);
    py::object builtins = py::module_::import("builtins");
    py::object tuple_t = py::module_::import("typing").attr("Tuple");
    m.attr("Tuple") = tuple_t;
    m.attr("guidance") = py::module_::import("chat.evaluation.qa.evaluator.llm_helper.conf").attr("guidance");

    m.attr("rater") = m.attr("guidance")(py::str(RATER_TEMPLATE));

    py::object sig = chat::make_signature(
        {{"text"}, {"ref_answer"}, {"silent", "POSITIONAL_OR_KEYWORD", py::object(py::bool_(true))}},
        tuple_t[py::make_tuple(builtins.attr("int"), builtins.attr("str"))]);
    m.attr("scorecall") = chat::make_function(
        MODULE, "scorecall", [sig](py::args args, py::kwargs kwargs) { return scorecall(sig, args, kwargs); },
        nullptr, sig);
}
