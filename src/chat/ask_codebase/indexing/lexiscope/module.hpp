// The code index module's own reference, bound at its start-up, for the
// parts of the module that live beside it.
#pragma once

#include "chatcommon.hpp"

namespace lexiscope {

extern chat::ModuleRef M;

}  // namespace lexiscope
