// Longest matching block between a chunk's lines and its file's lines, with
// the same answer as the host's difflib.SequenceMatcher (no junk predicate,
// automatic junk heuristic on) so ranking does not change with the language
// the matcher is written in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lexiscope {

struct Block {
    std::int64_t a = 0;     // start in the chunk
    std::int64_t b = 0;     // start in the file
    std::int64_t size = 0;  // number of lines
};

// Indexes one file's lines once; every chunk of the file is then matched
// against that index.
class LineMatcher {
public:
    explicit LineMatcher(std::vector<std::string> file_lines);

    Block longest(const std::vector<std::string> &chunk_lines);

private:
    std::vector<std::string> lines_;
    std::unordered_map<std::string_view, std::int32_t> ids_;
    std::vector<std::int32_t> b_;                    // id of each file line
    std::vector<std::vector<std::int32_t>> b2j_;     // positions per id; empty when popular
    // Run lengths of the previous row, keyed by file position; a slot is
    // valid only when its stamp is the previous row's.
    std::vector<std::int32_t> len_;
    std::vector<std::uint64_t> stamp_;
    std::uint64_t row_ = 0;
    std::vector<std::int32_t> a_;
};

}  // namespace lexiscope
