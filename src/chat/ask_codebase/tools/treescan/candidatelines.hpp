// The candidate-line prefilter: the lines of a file's text that may hold a
// match, found by a vector scan for the required literals (literals.hpp).
// Lines are those of the interpreter's reading with encoding "utf-8", errors
// "ignore" and universal newlines (undecodable bytes already dropped): "\r\n"
// and a lone "\r" end a line like "\n".
#pragma once

#include <cstddef>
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

// The lines worth a search: those holding one of `required`, or every line
// when nothing is required.
void candidate_lines(const std::string &buf, const Required &required, std::vector<LineRef> &out);

}  // namespace scan
