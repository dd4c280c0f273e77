/*
 * Runs one program through subprocess.run and returns its decoded standard output, turning a
 * non-zero exit into a logged None.
 */
#include "runprogram.hpp"

namespace chat {

py::object run_program(py::handle subprocess, py::handle logger, py::handle argv, py::handle env,
                       py::handle timeout, const std::vector<int> &keep_fds) {
    py::dict kwargs;
    kwargs["capture_output"] = true;
    kwargs["env"] = env;
    kwargs["timeout"] = timeout;
    // check makes a non-zero exit raise CalledProcessError, the one error the catch below handles.
    kwargs["check"] = true;
    if (!keep_fds.empty()) {
        py::tuple fds(keep_fds.size());
        // keep_fds {5, 7} becomes pass_fds=(5, 7); with none given the key is left out.
        for (size_t i = 0; i < keep_fds.size(); ++i) fds[i] = py::int_(keep_fds[i]);
        kwargs["pass_fds"] = fds;
    }
    py::object result;
    try {
        result = subprocess.attr("run")(argv, **kwargs);
    } catch (py::error_already_set &e) {
        // Anything else, a timeout included, propagates as is.
        if (!e.matches(subprocess.attr("CalledProcessError"))) throw;
        py::object err = e.value();
        logger.attr("error")(err);
        // Standard error is diagnostics only: undecodable bytes must not turn a
        // handled failure into a crash.
        py::object stderr_bytes = err.attr("stderr");
        py::object text = stderr_bytes.is_none() ? py::object(py::str(""))
                                                 : stderr_bytes.attr("decode")("utf-8", "replace");
        logger.attr("error")(text);
        return py::none();
    }
    // Unlike standard error, undecodable standard output raises UnicodeDecodeError to the caller.
    return result.attr("stdout").attr("decode")("utf-8");
}

}  // namespace chat
