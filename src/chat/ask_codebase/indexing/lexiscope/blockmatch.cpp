#include "blockmatch.hpp"

namespace lexiscope {

LineMatcher::LineMatcher(std::vector<std::string> file_lines) : lines_(std::move(file_lines)) {
    const std::size_t n = lines_.size();
    b_.resize(n);
    ids_.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        auto [it, fresh] = ids_.try_emplace(std::string_view(lines_[j]),
                                            static_cast<std::int32_t>(b2j_.size()));
        if (fresh) b2j_.emplace_back();
        b_[j] = it->second;
        b2j_[it->second].push_back(static_cast<std::int32_t>(j));
    }
    // Lines that recur more than about 1% of the time in a long file
    // (blank lines, braces) do not seed a match; they may still extend one.
    if (n >= 200) {
        const std::size_t ntest = n / 100 + 1;
        for (auto &positions : b2j_)
            if (positions.size() > ntest) positions.clear();
    }
    len_.assign(n, 0);
    stamp_.assign(n, 0);
}

Block LineMatcher::longest(const std::vector<std::string> &chunk_lines) {
    const std::int64_t la = static_cast<std::int64_t>(chunk_lines.size());
    const std::int64_t lb = static_cast<std::int64_t>(b_.size());
    a_.resize(chunk_lines.size());
    for (std::size_t i = 0; i < chunk_lines.size(); ++i) {
        auto it = ids_.find(std::string_view(chunk_lines[i]));
        a_[i] = it == ids_.end() ? -1 : it->second;
    }

    std::int64_t besti = 0, bestj = 0, bestsize = 0;
    ++row_;  // nothing of an earlier chunk counts as the previous row
    for (std::int64_t i = 0; i < la; ++i) {
        const std::uint64_t prev_row = row_;
        const std::uint64_t this_row = ++row_;
        const std::int32_t id = a_[i];
        if (id < 0) continue;
        // Slots are overwritten in ascending order, so the previous row's
        // value of slot j-1 is kept aside when j-1 was just written.
        std::int64_t last_j = -2;
        std::uint64_t saved_stamp = 0;
        std::int32_t saved_len = 0;
        for (std::int32_t j : b2j_[id]) {
            std::int32_t before = 0;
            if (j - 1 == last_j) {
                if (saved_stamp == prev_row) before = saved_len;
            } else if (j > 0 && stamp_[j - 1] == prev_row) {
                before = len_[j - 1];
            }
            saved_stamp = stamp_[j];
            saved_len = len_[j];
            last_j = j;
            const std::int32_t k = before + 1;
            stamp_[j] = this_row;
            len_[j] = k;
            if (k > bestsize) {
                besti = i - k + 1;
                bestj = j - k + 1;
                bestsize = k;
            }
        }
    }
    while (besti > 0 && bestj > 0 && a_[besti - 1] == b_[bestj - 1]) {
        --besti;
        --bestj;
        ++bestsize;
    }
    while (besti + bestsize < la && bestj + bestsize < lb &&
           a_[besti + bestsize] == b_[bestj + bestsize])
        ++bestsize;
    return Block{besti, bestj, bestsize};
}

}  // namespace lexiscope
