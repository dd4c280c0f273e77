// One evaluation: subjects answer the cases of a test set, evaluators judge
// the answers, and every judgement and the tokens it cost go into a report
// that a later run can resume from.
#include "function.hpp"
#include "evaluation/reportlock.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace T = chat::types;

chat::ModuleRef evaluation::M;

namespace {

using evaluation::M;
using evaluation::report_identity;
using evaluation::ReportLock;

// A lone surrogate (a test set's or a model's "\ud800" read by json.loads)
// in a banner shows as the replacement character, rather than replacing the
// error that the banner announces with an encoding error of its own.
void secho_red(py::str msg) {
    py::object text = M.used("chat.util.misc").attr("replace_lone_surrogates")(msg);
    M.attr("click").attr("secho")(text, py::arg("fg") = "red");
}

// What a report says about an exception: its text, or its type's name when
// the text is empty, so that a failed run never reads as complete.
py::str error_text_of(const py::error_already_set &e) {
    py::str msg = py::str(e.value());
    if (py::len(msg) > 0) return msg;
    return py::str(py::type::handle_of(e.value()).attr("__name__"));
}

// Per model, in the order first met, the sums of the collected usages.
py::dict usage_by_model(py::handle usages) {
    py::dict usage;
    for (auto u : usages) {
        py::object model = u.attr("model");
        if (!usage.contains(model)) {
            py::dict zero;
            zero["prompt_tokens"] = py::int_(0);
            zero["completion_tokens"] = py::int_(0);
            zero["total_tokens"] = py::int_(0);
            usage[model] = zero;
        }
        py::object entry = usage[model];
        for (const char *key : {"prompt_tokens", "completion_tokens", "total_tokens"})
            entry[key] = py::object(entry[key]) + py::object(u.attr(key));
    }
    return usage;
}

py::object token_usage_record(py::handle qa_case, py::handle subject_name, py::dict usage) {
    return M.attr("TokenUsageRecord")(py::arg("case_id") = qa_case.attr("id"),
                                      py::arg("question") = qa_case.attr("question"),
                                      py::arg("subject") = subject_name, py::arg("token_usage") = usage);
}

// Set by resume on the evaluation it builds.
const char *RESUMED_FROM = "_resumed_from";

// ---------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------

void Evaluation___init__(py::object self, py::object test_set_path, py::object subjects,
                         py::object evaluators, py::object records, py::object token_usages) {
    py::object test_set = M.attr("InquiryBank").attr("load_json")(test_set_path);
    py::setattr(self, "_test_set_path", test_set_path);
    py::setattr(self, "_test_set", test_set);

    py::dict subject_map;
    py::setattr(self, "_subjects", subject_map);
    for (auto cls : subjects) {
        py::object inst = cls();
        inst.attr("set_repo_dir")(test_set.attr("repo_dir"));
        subject_map[cls.attr("__name__")] = inst;
    }
    py::dict evaluator_map;
    py::setattr(self, "_evaluators", evaluator_map);
    for (auto cls : evaluators) {
        py::object inst = cls();
        evaluator_map[cls.attr("__name__")] = inst;
    }
    // A non-empty list is kept as the caller's own, so a run extends it.
    py::setattr(self, "_records",
                (!records.is_none() && py::len(records) > 0) ? records : py::object(py::list()));
    py::setattr(self, "_token_usages",
                (!token_usages.is_none() && py::len(token_usages) > 0) ? token_usages
                                                                       : py::object(py::list()));
}

py::object Evaluation_resume(py::object cls, py::object report_json_path) {
    // Taken before the read: a write that comes between shows as a change.
    py::object read = report_identity(report_json_path);
    py::object report = M.attr("Report").attr("load_json")(report_json_path);
    py::list subjects;
    py::object evaluable_from_name = M.attr("get_evaluable_from_name");
    for (auto name : report.attr("subjects")) subjects.append(evaluable_from_name(name));
    py::list evaluators;
    py::object evaluator_from_name = M.attr("get_evaluator_from_name");
    for (auto name : report.attr("evaluators")) evaluators.append(evaluator_from_name(name));
    py::object evaluation = cls(report.attr("test_set_path"), subjects, evaluators, report.attr("records"),
                                report.attr("token_usages"));
    py::setattr(evaluation, RESUMED_FROM, read);
    return evaluation;
}

// ---------------------------------------------------------------------------
// Prediction and judgement
// ---------------------------------------------------------------------------

py::object Evaluation__run_qa(py::object self, py::object evaluale_qa, py::object evaluale_qa_name,
                              py::object qa_case, py::object printer) {
    // C++-side errors (argument checks) are taken as Python ones, so the
    // caller sees one kind of error only.
    try {
        py::object collector;
        py::object result = chat::with_context(M.attr("collect_usage")(), [&](py::object entered) {
            collector = entered;
            return evaluale_qa.attr("predict")(qa_case.attr("question"));
        });
        auto items = chat::unpack_exact(result, 2);
        py::object prediction = items[0];
        py::object extra = items[1];

        py::object token_usage =
            token_usage_record(qa_case, evaluale_qa_name, usage_by_model(collector.attr("usages")));

        chat::dev(printer, chat::join_text({py::str("\n===> "), evaluale_qa_name, py::str(" Ans:")}), "blue");
        chat::dev(printer, prediction);
        if (chat::truthy(extra)) {
            chat::dev(printer, py::str("\nExtra:"));
            for (auto kv : extra.attr("items")()) {
                auto pair = chat::unpack_exact(kv, 2);
                chat::dev(printer, chat::join_text({py::str("  - "), pair[0], py::str(":\n    "), pair[1]}));
            }
        }
        return py::make_tuple(prediction, extra, token_usage);
    } catch (...) {
        py::error_already_set e = chat::current_python_error();
        if (e.matches(PyExc_Exception))
            secho_red(chat::join_text({py::str("> Error when predicting. Raise by "), evaluale_qa_name,
                                       py::str(" on "), qa_case.attr("id")}));
        throw e;
    }
}

py::object Evaluation__run_eval(py::object self, py::object evaluator, py::object qa_case,
                                py::object prediction, py::object prediction_extra, py::object evaluable_name,
                                py::object evaluator_name, py::object printer) {
    py::object result;
    try {
        result = evaluator.attr("evaluate")(prediction, qa_case);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_Exception))
            secho_red(
                chat::join_text({py::str(">>> Error when evaluating. Raise by "), evaluator_name,
                                 py::str(" on "), evaluable_name, py::str(" with "), qa_case.attr("id")}));
        throw;
    }
    py::object value = result.attr("value");
    py::object reason = result.attr("reason");
    py::object record = M.attr("EvalRecord")(
        py::arg("case_id") = qa_case.attr("id"), py::arg("question") = qa_case.attr("question"),
        py::arg("subject") = evaluable_name, py::arg("prediction") = prediction,
        py::arg("prediction_extra") = prediction_extra,
        py::arg("expected") = qa_case.attr("reference_answer"), py::arg("evaluator") = evaluator_name,
        py::arg("value") = value, py::arg("reason") = reason);
    chat::dev(printer, chat::join_text({py::str("\n--- "), evaluator.attr("description")}), "cyan");
    chat::dev(printer, chat::join_text({evaluator_name, py::str(": "), value}), "green");
    chat::dev(printer, chat::join_text({py::str("reason: "), reason}));
    return record;
}

// ---------------------------------------------------------------------------
// The run
// ---------------------------------------------------------------------------

// What a report written in the middle of a run says, so that a report left by
// a run that was killed never reads as complete.
const char *UNFINISHED = "Unfinished: the run had not ended when this report was written";

py::object build_report(py::object self, py::object json_path, py::list records, py::list usages,
                        py::object error_msg) {
    py::list subject_names(self.attr("_subjects").attr("keys")());
    py::list evaluator_names(self.attr("_evaluators").attr("keys")());
    py::object date = M.attr("datetime").attr("now")().attr("strftime")("%Y-%m-%d %H:%M:%S");
    return M.attr("Report")(
        py::arg("name") = M.attr("Path")(json_path).attr("stem"), py::arg("date") = date,
        py::arg("test_set_path") = py::str(self.attr("_test_set_path")), py::arg("subjects") = subject_names,
        py::arg("evaluators") = evaluator_names, py::arg("records") = records,
        py::arg("token_usages") = usages,
        py::arg("description") =
            chat::join_text({py::str("Using test set <"), self.attr("_test_set").attr("name"), py::str(">")}),
        py::arg("error_msg") = error_msg);
}

// The tokens spent by a prediction that did not finish (it raised, or its
// result was refused) still count. The run's own error is the one that goes
// on: a record that cannot be made is dropped rather than replacing it.
void keep_unfinished_usage(py::handle collector, py::handle qa_case, py::handle subject_name,
                           py::list usages_out) {
    try {
        py::object collected = collector.attr("usages");
        if (py::len(collected) == 0) return;
        usages_out.append(token_usage_record(qa_case, subject_name, usage_by_model(collected)));
    } catch (py::error_already_set &) {
    } catch (std::exception &) {
    }
}

// The prediction of one case and subject: (prediction, extra map), its
// token usage appended whether it finishes or not.
std::pair<py::object, py::object> predict_once(py::object self, py::object subject, py::object subject_name,
                                               py::object qa_case, py::object printer, py::list usages_out) {
    // A second collector beside the one of the prediction step: the step's
    // own is lost with its result when it raises.
    py::object collector;
    try {
        py::object qa = chat::with_context(M.attr("collect_usage")(), [&](py::object entered) {
            collector = entered;
            return self.attr("_run_qa")(py::arg("evaluale_qa") = subject,
                                        py::arg("evaluale_qa_name") = subject_name, py::arg("case") = qa_case,
                                        py::arg("printer") = printer);
        });
        auto parts = chat::unpack_exact(qa, 3);
        chat::check_str(parts[0], "prediction", true);
        usages_out.append(parts[2]);
        return {parts[0], parts[1]};
    } catch (...) {
        if (collector) keep_unfinished_usage(collector, qa_case, subject_name, usages_out);
        throw;
    }
}

void run_loop(py::object self, py::object json_path, py::object printer, py::list records_out,
              py::list usages_out, py::set known_ids) {
    py::object test_set = self.attr("_test_set");
    py::object subjects = self.attr("_subjects");
    py::object evaluators = self.attr("_evaluators");
    py::object gen_id = M.attr("EvalRecord").attr("gen_eval_record_id");
    for (auto qa_case_h : test_set.attr("cases")) {
        py::object qa_case = py::reinterpret_borrow<py::object>(qa_case_h);
        py::object case_id = qa_case.attr("id");
        py::object question = qa_case.attr("question");
        chat::dev(printer,
                  chat::join_text({py::str("\n>>>>>>>>> question "), case_id, py::str(": "), question}),
                  "yellow", true);
        chat::dev(printer, chat::join_text({py::str("# Ref:\n"), qa_case.attr("reference_answer")}));
        for (auto s : subjects.attr("items")()) {
            auto sp = chat::unpack_exact(s, 2);
            py::object subject_name = sp[0], subject = sp[1];
            py::object prediction = py::none();
            py::object extra = py::none();
            for (auto ev : evaluators.attr("items")()) {
                auto ep = chat::unpack_exact(ev, 2);
                py::object evaluator_name = ep[0], evaluator = ep[1];
                py::object record_id =
                    gen_id(py::arg("case_id") = case_id, py::arg("question") = question,
                           py::arg("subject") = subject_name, py::arg("evaluator") = evaluator_name);
                if (known_ids.contains(record_id)) {
                    chat::dev(printer,
                              chat::join_text({py::str("Skip evaluate "), subject_name, py::str(" by "),
                                               evaluator_name, py::str(" on "), case_id}));
                    continue;
                }
                if (prediction.is_none())
                    std::tie(prediction, extra) =
                        predict_once(self, subject, subject_name, qa_case, printer, usages_out);
                py::object record = self.attr("_run_eval")(
                    py::arg("evaluator") = evaluator, py::arg("case") = qa_case,
                    py::arg("prediction") = prediction, py::arg("prediction_extra") = extra,
                    py::arg("evaluable_name") = subject_name, py::arg("evaluator_name") = evaluator_name,
                    py::arg("printer") = printer);
                records_out.append(record);
                known_ids.add(record.attr("id"));
                // On disk after every record: a run killed outright (no
                // exception, no end) leaves a report that resume continues.
                build_report(self, json_path, records_out, usages_out, py::str(UNFINISHED))
                    .attr("dump_json")(json_path);
            }
        }
    }
}

void Evaluation_run(py::object self, py::object json_path, py::object markdown_path, py::object verbose) {
    // Before anything is printed, written or spent.
    ReportLock lock(json_path);
    // Resumed from this very report: what it read must still be there.
    py::object read = py::getattr(self, RESUMED_FROM, py::none());
    if (!py::isinstance<py::tuple>(read) || py::len(read) != 2) read = py::none();
    py::object now = read.is_none() ? py::none() : report_identity(json_path);
    const bool own_report = !now.is_none() && py::object(now[py::int_(0)]).equal(read[py::int_(0)]);
    if (own_report && !now.equal(read))
        chat::raise_object(py::handle(PyExc_RuntimeError)(
            chat::join_text({py::str("another run has written the report "), json_path,
                             py::str(" since it was read for this resume")})));
    // What this run leaves there is what a later run of it reads on from.
    auto note_own_writes = [&]() {
        if (!own_report) return;
        try {
            py::setattr(self, RESUMED_FROM, report_identity(json_path));
        } catch (py::error_already_set &) {
        }
    };

    py::object printer =
        chat::truthy(verbose) ? M.attr("Printer")() : M.attr("Printer")(M.attr("PrintTarget").attr("User"));
    chat::dev(printer, py::str("\nEvaluation start"), nullptr, true);

    py::object own_records = self.attr("_records");
    py::object own_usages = self.attr("_token_usages");
    // The evaluation's own lists when not empty, so a resumed evaluation keeps
    // what this run adds; otherwise lists that only the report receives.
    py::list records = chat::truthy(own_records) ? py::list(own_records) : py::list();
    py::list usages = chat::truthy(own_usages) ? py::list(own_usages) : py::list();
    py::set known_ids;
    for (auto r : records) known_ids.add(r.attr("id"));
    py::object error_msg = py::str("");
    // Written once before any prediction, so that a report path that cannot
    // be written stops the run before anything is spent. It holds the records
    // carried in: a resume into its own report loses none of them.
    build_report(self, json_path, records, usages, py::str(UNFINISHED)).attr("dump_json")(json_path);

    enum class End { Complete, Failed, Interrupted, Other } end = End::Complete;
    std::optional<py::error_already_set> pending;
    // C++-side errors count as the run's failure too, as Python ones do.
    try {
        run_loop(self, json_path, printer, records, usages, known_ids);
    } catch (...) {
        py::error_already_set e = chat::current_python_error();
        if (e.matches(PyExc_KeyboardInterrupt)) {
            end = End::Interrupted;
            secho_red(py::str("\n***** KeyboardInterrupt *****\n"));
            error_msg = py::str("KeyboardInterrupt");
        } else if (e.matches(PyExc_Exception)) {
            end = End::Failed;
            secho_red(chat::join_text({py::str("\n***** Exception *****\n"), e.value(), py::str("\n")}));
            error_msg = error_text_of(e);
        } else {
            end = End::Other;
            error_msg = error_text_of(e);
        }
        pending = e;
    }

    try {
        py::object report = build_report(self, json_path, records, usages, error_msg);
        report.attr("dump_json")(json_path);
        if (end == End::Complete && !markdown_path.is_none() && py::len(markdown_path) > 0)
            report.attr("dump_md")(markdown_path);
    } catch (...) {
        py::error_already_set e = chat::current_python_error();
        note_own_writes();
        // The error that stopped the run stays reachable from the one that
        // kept its report from being written.
        if (pending) py::setattr(e.value(), "__cause__", pending->value());
        throw e;
    }
    note_own_writes();
    if (end == End::Failed || end == End::Other) throw *pending;
}

}  // namespace

PYBIND11_MODULE(evaluation, m) {
    M.bind(m, {"click"},
           {{"collections", {"defaultdict"}},
            {"datetime", {"datetime"}},
            {"pathlib", {"Path"}},
            {"typing", {"Dict", "List", "Optional", "Tuple", "Type"}},
            {"chat.evaluation.qa.evaluable.base", {"EvaluableQA"}},
            {"chat.evaluation.qa.evaluator.base", {"Evaluator"}},
            {"chat.evaluation.qa.inquirybank", {"QACase", "InquiryBank"}},
            {"chat.evaluation.qa.report", {"EvalRecord", "Report", "TokenUsageRecord"}},
            {"chat.evaluation.qa.util", {"get_evaluable_from_name", "get_evaluator_from_name"}},
            {"chat.util.openai_util", {"collect_usage"}},
            {"chat.util.printer", {"Printer", "PrintTarget"}}});
    M.uses({"os", "warnings", "chat.util.misc"});
    const std::string mod = chat::module_name(m);

    // Every method is a plain function object: pybind11 would take a native
    // "__init__" for one of its own constructors, and the others then carry
    // the class's qualified names and a signature, as a Python class's do.
    py::object cls = chat::make_class(mod, "Evaluation", py::tuple());
    // Not annotated (the signatures stay bare), so each checked type is named.
    const py::object none = py::none();
    const py::object str = T::str(), list = T::list();
    const py::object str_or_none = T::Optional(str), list_or_none = T::Optional(list);
    chat::def_method(cls, "__init__", &Evaluation___init__,
                     {chat::arg("test_set_path").exact(str), chat::arg("subjects").exact(list),
                      chat::arg("evaluators").exact(list), chat::arg("records", {}, none).exact(list_or_none),
                      chat::arg("token_usages", {}, none).exact(list_or_none)});
    chat::def_classmethod(cls, "resume", &Evaluation_resume, {chat::arg("report_json_path").exact(str)});
    chat::def_method(cls, "run", &Evaluation_run,
                     {chat::arg("json_path").exact(str),
                      chat::arg("markdown_path", {}, none).exact(str_or_none),
                      chat::arg("verbose", {}, py::bool_(false))});
    chat::def_method(cls, "_run_qa", &Evaluation__run_qa,
                     {chat::arg("evaluale_qa"), chat::arg("evaluale_qa_name").exact(str), chat::arg("case"),
                      chat::arg("printer")});
    chat::def_method(cls, "_run_eval", &Evaluation__run_eval,
                     {chat::arg("evaluator"), chat::arg("case"), chat::arg("prediction").exact(str),
                      chat::arg("prediction_extra").exact(T::dict()), chat::arg("evaluable_name").exact(str),
                      chat::arg("evaluator_name").exact(str), chat::arg("printer")});
    m.attr("Evaluation") = cls;
    m.attr("_refuse_if_report_busy") =
        chat::function({.module = mod,
                        .qualname = "_refuse_if_report_busy",
                        .params = {chat::arg("json_path").exact(str)},
                        .doc = "Raises RuntimeError when a run is seen writing the report at json_path."},
                       &evaluation::refuse_if_report_busy);
}
