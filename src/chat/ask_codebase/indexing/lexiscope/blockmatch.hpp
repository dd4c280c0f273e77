// Longest matching block between a chunk's lines and its file's lines, with
// the same answer as the host's difflib.SequenceMatcher (no junk predicate,
// automatic junk heuristic on) so ranking does not change with the language
// the matcher is written in.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace lexiscope {

struct Block {
    std::int64_t a = 0;     // start in the chunk
    std::int64_t b = 0;     // start in the file
    std::int64_t size = 0;  // number of lines
};

// Indexes one file's lines once; every chunk of the file is then matched
// against that index. The views must outlive the matcher.
class LineMatcher {
public:
    explicit LineMatcher(const std::vector<std::string_view> &file_lines);

    Block longest(const std::vector<std::string_view> &chunk_lines);

private:
    std::int32_t find(std::string_view line, std::uint64_t h) const;

    // open-addressing table from line text to a dense id
    struct Slot {
        std::uint64_t hash = 0;
        std::int32_t id = -1;
    };
    std::vector<Slot> table_;
    std::uint64_t mask_ = 0;
    std::vector<std::string_view> texts_;  // text of each id

    std::vector<std::int32_t> b_;      // id of each file line
    std::vector<std::int32_t> start_;  // positions of id k: pos_[start_[k] .. start_[k+1])
    std::vector<std::int32_t> pos_;    // ascending within an id; popular ids have none
    // Run lengths of the previous row, keyed by file position; a slot is
    // valid only when its stamp is the previous row's.
    std::vector<std::int32_t> len_;
    std::vector<std::uint64_t> stamp_;
    std::uint64_t row_ = 0;
    std::vector<std::int32_t> a_;
};

}  // namespace lexiscope
