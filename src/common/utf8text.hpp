// Text as the interpreter decodes it, for bytes read natively.
#pragma once

#include <string>

namespace chat {

// For files read natively and handed to the interpreter as text: drops the
// bytes that the interpreter's UTF-8 decoder with errors "ignore" drops (its
// strict acceptance: no overlongs, no surrogates, nothing above U+10FFFF).
void drop_undecodable_utf8(std::string &buf);

}  // namespace chat
