// Judge that answers a YES/NO question about a pair of texts, optionally with
// the model's reason.
#include "callargs.hpp"

namespace {

chat::ModuleRef M;
const char *MODULE = "chat.evaluation.qa.evaluator.llm_helper.duelverdict";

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

py::object duelverdict(const py::object &sig, py::args args, py::kwargs kwargs) {
    py::dict a = chat::bind_call(sig, args, kwargs);
    py::object with_explanation = a["with_explanation"];
    py::object judgment = M.attr("classifier_pair")(
        py::arg("question") = a["question"], py::arg("input1") = a["text1"], py::arg("input2") = a["text2"],
        py::arg("silent") = a["silent"], py::arg("with_explanation") = with_explanation);
    // Only the exact word counts as a yes.
    bool verdict = py::object(judgment["answer"]).equal(py::str("YES"));
    py::object reason = py::bool_(with_explanation) ? py::object(judgment["explanation"])
                                                                 : py::object(py::str(""));
    return py::make_tuple(py::bool_(verdict), reason);
}

}  // namespace

PYBIND11_MODULE(duelverdict, m) {
    py::options opts;
    opts.disable_function_signatures();
    M.bind(m);
    py::object builtins = py::module_::import("builtins");
    py::object tuple_t = py::module_::import("typing").attr("Tuple");
    m.attr("Tuple") = tuple_t;
    m.attr("guidance") = py::module_::import("chat.evaluation.qa.evaluator.llm_helper.conf").attr("guidance");

    m.attr("classifier_pair") =
        m.attr("guidance")(py::str(CLASSIFIER_PAIR_TEMPLATE), py::arg("with_explanation") = true);

    py::object yes = py::bool_(true);
    py::object sig = chat::make_signature(
        {{"question"},
         {"text1"},
         {"text2"},
         {"with_explanation", "POSITIONAL_OR_KEYWORD", yes},
         {"silent", "POSITIONAL_OR_KEYWORD", yes}},
        tuple_t[py::make_tuple(builtins.attr("bool"), builtins.attr("str"))]);
    m.attr("duelverdict") = chat::make_function(
        MODULE, "duelverdict", [sig](py::args args, py::kwargs kwargs) { return duelverdict(sig, args, kwargs); },
        nullptr, sig);
}
