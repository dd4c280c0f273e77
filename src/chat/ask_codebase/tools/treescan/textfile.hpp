// A file read the way the interpreter reads it as text with encoding
// "utf-8", errors "ignore" and universal newlines: undecodable bytes dropped,
// then "\r\n" and a lone "\r" taken as line ends like "\n".
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "literals.hpp"

namespace scan {

struct LineRef {
    size_t start;       // offset of the line's text in the cleaned buffer
    size_t len;         // bytes of text, line end excluded
    size_t number;      // 1-based
    unsigned char end;  // 0: last line without an end, 1: "\n", 2: "\r\n", 3: "\r"
};

// False when the file cannot be opened or read, or is no regular file once
// opened. With `no_follow`, a link in the last component counts as a file that
// cannot be opened (where the platform can tell).
bool read_file(const std::filesystem::path &path, std::string &out, bool no_follow = false);

// The lines worth a search: those holding one of `required`, or every line
// when nothing is required.
void candidate_lines(const std::string &buf, const Required &required, std::vector<LineRef> &out);

}  // namespace scan
