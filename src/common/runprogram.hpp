#pragma once

#include "chatcommon.hpp"

#include <vector>

namespace chat {

// One run of an external program as the program runner (`Command`) makes it:
// `argv` goes to `subprocess.run` with both output streams captured, the
// environment `env`, the time-out `timeout` and the exit status checked. The
// result is the standard output decoded strictly as UTF-8, or None for a
// non-zero exit, which is logged through `logger` at error level (the error,
// then the standard error). Every other error passes unchanged.
// `keep_fds` are descriptors the program inherits besides the standard
// three; the caller's own stay close-on-exec for any other program.
py::object run_program(py::handle subprocess, py::handle logger, py::handle argv, py::handle env,
                       py::handle timeout, const std::vector<int> &keep_fds = {});

}  // namespace chat
