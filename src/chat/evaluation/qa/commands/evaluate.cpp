// The interactive `evaluate` command: asks what to evaluate, remembers some
// answers for the next time, and starts the evaluation run.
#include "function.hpp"

namespace T = chat::types;

namespace {

// Bound in PYBIND11_MODULE; every name the command uses is looked up through it at call time.
chat::ModuleRef M;

// Cache key under which the list of chosen evaluator names is kept between runs.
const char *KEY_EVALUATORS = "evaluation.get_evaluator_from_name";
// Cache key under which the chosen test set's filename is kept.
const char *KEY_TEST_SET = "evaluation.test_set";

void green(py::object text) {
    M.attr("click").attr("secho")(text, py::arg("fg") = "green");
}

// questionary answers None when the user cancels (Ctrl-C); asking again would
// loop for as long as the user keeps cancelling, so the command stops.
py::object ask(py::object question) {
    py::object answer = question.attr("ask")();
    // Raising click's Abort ends the command at once, and no later question is asked.
    if (answer.is_none()) chat::raise_object(M.attr("click").attr("Abort")());
    return answer;
}

// `make_question` is called again on each round, so each ask gets a newly built question. The loop
// repeats until the answer is a non-empty list.
py::list ask_names(const std::function<py::object()> &make_question) {
    py::object names = py::list();
    while (py::len(names) == 0) {
        names = ask(make_question());
        chat::check_list(names, "names");
    }
    return py::reinterpret_borrow<py::list>(names);
}

void evaluate(py::object verbose) {
    py::object questionary = M.attr("questionary");
    py::object cli_cache = M.attr("cli_cache");

    // Evaluators, pre-checked as chosen last time.
    py::list names = ask_names([&]() -> py::object {
        // Rebuilt on each round from get_evaluators. A name found in the cached list starts
        // checked.
        py::list choices;
        py::object offered = M.attr("get_evaluators")();
        py::object cached = cli_cache.attr("get_cache")(KEY_EVALUATORS, py::list());
        py::object choice = M.attr("Choice");
        for (auto name : offered)
            choices.append(choice(name, py::arg("checked") = py::bool_(cached.contains(name))));
        return questionary.attr("checkbox")("Select evaluators. (at least one)",
                                            py::arg("choices") = choices);
    });
    // Saved before the evaluators are made, so the names stay cached even if
    // get_evaluator_from_name fails on one.
    cli_cache.attr("set_cache")(KEY_EVALUATORS, names);
    py::list evaluators;
    for (auto name : names) evaluators.append(M.attr("get_evaluator_from_name")(name));
    green(chat::join_text({py::str("Use evaluators: "), names}));

    // Subjects, never pre-checked.
    py::list subject_names = ask_names([&]() -> py::object {
        return questionary.attr("checkbox")("Select QA models to evaluate. (at least one)",
                                            py::arg("choices") = M.attr("get_evaluables")());
    });
    green(chat::join_text({py::str("Will Evaluate: "), subject_names}));
    py::list evaluables;
    for (auto name : subject_names) evaluables.append(M.attr("get_evaluable_from_name")(name));

    // Test set; a remembered one that is no longer offered is no default
    // (questionary refuses a default outside the choices).
    py::list test_sets;
    for (auto info : M.attr("get_test_set_infos")()) test_sets.append(py::str(info.attr("filename")));
    py::object default_set = cli_cache.attr("get_cache")(KEY_TEST_SET, py::none());
    // For example, a cached "old.json" that get_test_set_infos no longer lists becomes None, so
    // select starts with no default.
    if (!default_set.is_none() && !test_sets.contains(default_set)) default_set = py::none();
    py::object test_set = ask(questionary.attr("select")("Select a test set.", py::arg("choices") = test_sets,
                                                         py::arg("default") = default_set));
    cli_cache.attr("set_cache")(KEY_TEST_SET, test_set);
    green(chat::join_text({py::str("Use test_set: "), test_set}));
    py::object test_set_path = py::str(M.attr("DATASET_DIR") / test_set);
    // Loaded once here so a missing clone is made, and a broken set fails,
    // before any further question.
    M.attr("InquiryBank").attr("load_json")(test_set_path);

    py::object date_str = M.attr("datetime").attr("now")().attr("strftime")("%Y%m%d_%H%M%S");
    py::str default_name = chat::join_text({py::str("report_"), date_str});
    py::object answer = ask(questionary.attr("text")("Enter a report name to save the result (in json).",
                                                     py::arg("default") = default_name));
    // An empty or non-str answer falls back to the dated default, e.g. "report_20240101_120000"
    // from the strftime pattern.
    py::object report_name =
        (chat::is_exact_str(answer) && py::len(answer) > 0) ? answer : py::object(default_name);
    py::object report_dir = M.attr("REPORT_DIR");
    // REPORT_DIR joined with "<name>.json"; the markdown path below shares the same stem.
    py::object json_path = report_dir / chat::join_text({report_name, py::str(".json")});
    // A report that another run is writing is refused here, before the last
    // question; the run's own lock still decides when it starts.
    M.used("chat.evaluation.qa.evaluation").attr("_refuse_if_report_busy")(py::str(json_path));

    py::object with_markdown = ask(questionary.attr("confirm")(
        "Also create a markdown file?\nYou can still create a markdown report from the json result "
        "after the evaluation.",
        py::arg("default") = false));

    py::object root = M.attr("repo_root");
    // pathlib's relative_to raises ValueError when the report directory lies outside repo_root.
    green(chat::join_text({py::str("Will save json report: "), json_path.attr("relative_to")(root)}));
    py::object json_text = py::str(json_path);
    py::object md_text = py::none();
    // The markdown path is made only on a yes; otherwise run gets None for it.
    if (chat::truthy(with_markdown)) {
        py::object md_path = report_dir / chat::join_text({report_name, py::str(".md")});
        green(chat::join_text({py::str("Will create markdown: "), md_path.attr("relative_to")(root)}));
        md_text = py::str(md_path);
    }

    // The evaluation gets the dataset path as text and the evaluables and evaluators built from
    // the chosen names, in that order.
    py::object evaluation = M.attr("Evaluation")(test_set_path, evaluables, evaluators);
    evaluation.attr("run")(py::arg("json_path") = json_text, py::arg("markdown_path") = md_text,
                           py::arg("verbose") = verbose);
    chat::exit_if_interrupted(M.attr("Report"), M.attr("click"), json_text);
}

}  // namespace

// Binds click and questionary and the listed names of each module onto M. The evaluation module is
// also listed in uses, which is where M.used finds it.
PYBIND11_MODULE(evaluate, m) {
    M.bind(m, {"click", "questionary"},
           {{"datetime", {"datetime"}},
            {"typing", {"List"}},
            {"questionary", {"Choice"}},
            {"chat.evaluation.qa.evaluation", {"Evaluation"}},
            {"chat.evaluation.qa.inquirybank", {"InquiryBank"}},
            {"chat.evaluation.qa.report", {"Report"}},
            {"chat.evaluation.qa.util",
             {"DATASET_DIR", "REPORT_DIR", "cli_cache", "get_evaluable_from_name", "get_evaluables",
              "get_evaluator_from_name", "get_evaluators", "get_test_set_infos"}},
            {"chat.util.misc", {"repo_root"}}});
    M.uses({"chat.evaluation.qa.evaluation"});

    // The same text serves as the function's doc and as click's command help.
    const char *help = "Run evaluations.";
    py::object click = m.attr("click");
    py::object fn = chat::function({.module = chat::module_name(m),
                                    .qualname = "evaluate",
                                    .params = {chat::arg("verbose", T::bool_())},
                                    .doc = help},
                                   &evaluate);
    // The option wraps the function first and the command wraps that, as stacked decorators would.
    // -v/--verbose thus becomes the bool `verbose`, false unless given.
    fn = click.attr("option")("-v", "--verbose", py::arg("is_flag") = true, py::arg("default") = false,
                              py::arg("help") = "Verbose mode.")(fn);
    m.attr("evaluate") = click.attr("command")("evaluate", py::arg("help") = help)(fn);
}
