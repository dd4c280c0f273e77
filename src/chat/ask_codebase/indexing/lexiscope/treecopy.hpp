// The host's tree copy as the code index makes it, at any depth.
#pragma once

#include "chatcommon.hpp"

#include <functional>

namespace lexiscope {

// shutil.copytree(src, dst, ignore=ignore) of the interpreter, every other
// setting at its default, with the same observable behaviour: `ignore`
// called for every directory copied with os.fspath of the directory and its
// entry names in os.scandir order; directories made with os.makedirs, links
// followed, files copied with shutil.copy2; an OSError of a nested
// directory's listing or making, or of one entry, gathered as (source,
// destination, reason); each directory's copystat after its entries; the
// gathered errors raised together as shutil.Error in the order of the
// recursive copy; any other error stops the whole copy. Its recursion is an
// explicit stack, so the path length limit bounds its depth, not the
// interpreter's recursion limit. `step`, when given, is called before each
// entry and may stop the copy by throwing.
py::object copytree(py::object src, py::object dst, py::object ignore,
                    const std::function<void()> &step = {});

}  // namespace lexiscope
