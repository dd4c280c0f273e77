// Byte-level UTF-8 clean-up for files read in C++ and handed to the
// interpreter as text.
#pragma once

#include <string>

namespace chat {

// Drops the bytes that the interpreter's UTF-8 decoder with errors "ignore"
// drops (its strict acceptance: no overlongs, no surrogates, nothing above
// U+10FFFF). Touches no Python object, so it may run without the GIL.
void drop_undecodable_utf8(std::string &buf);

}  // namespace chat
