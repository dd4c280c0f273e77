// The evaluation module's own reference, bound at its start-up, for the
// parts of the module that live beside it.
#pragma once

#include "chatcommon.hpp"

namespace evaluation {

extern chat::ModuleRef M;

}  // namespace evaluation
