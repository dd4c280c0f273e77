/*
 * Finds the longest run of identical lines shared by a chunk and its file. The constructor gives
 * each distinct file line a dense id through an open-addressing hash table. It keeps each file
 * line's id, and for each id the ascending file positions where it appears. longest maps the
 * chunk's lines to ids, grows runs row by row with stamped lengths, then widens the best run over
 * neighbours that match.
 */
#include "blockmatch.hpp"

#include <functional>

namespace lexiscope {

namespace {
std::uint64_t hash_line(std::string_view s) {
    return std::hash<std::string_view>{}(s);
}
}  // namespace

std::int32_t LineMatcher::find(std::string_view line, std::uint64_t h) const {
    for (std::uint64_t i = h & mask_;; i = (i + 1) & mask_) {
        const Slot &s = table_[i];
        if (s.id < 0) return -1;
        if (s.hash == h && texts_[s.id] == line) return s.id;
    }
}

LineMatcher::LineMatcher(const std::vector<std::string_view> &file_lines) {
    const std::size_t n = file_lines.size();
    // The capacity is the first power of two of at least 2n+2: n=10 gives 32. Fewer than half the
    // slots are ever filled, so a probe in find always reaches an empty slot and stops.
    std::size_t cap = 16;
    while (cap < 2 * n + 2) cap <<= 1;
    table_.assign(cap, Slot{});
    mask_ = cap - 1;

    b_.resize(n);
    std::vector<std::int32_t> count;
    for (std::size_t j = 0; j < n; ++j) {
        const std::string_view line = file_lines[j];
        const std::uint64_t h = hash_line(line);
        std::uint64_t i = h & mask_;
        while (true) {
            Slot &s = table_[i];
            if (s.id < 0) {
                s.hash = h;
                s.id = static_cast<std::int32_t>(texts_.size());
                texts_.push_back(line);
                count.push_back(0);
                break;
            }
            if (s.hash == h && texts_[s.id] == line) break;
            i = (i + 1) & mask_;
        }
        b_[j] = table_[i].id;
        ++count[table_[i].id];
    }
    // Lines that recur more than about 1% of the time in a long file
    // (blank lines, braces) do not seed a match; they may still extend one.
    if (n >= 200) {
        // For example, n=250 gives a threshold of 3. A line seen 4 times gets a count of 0, so no
        // positions are listed for it, though b_ still holds its id.
        const std::int32_t ntest = static_cast<std::int32_t>(n / 100 + 1);
        for (auto &c : count)
            if (c > ntest) c = 0;
    }
    const std::size_t ids = count.size();
    start_.assign(ids + 1, 0);
    for (std::size_t k = 0; k < ids; ++k) start_[k + 1] = start_[k] + count[k];
    pos_.resize(start_[ids]);
    // Each id's write cursor starts at its first offset in pos_. Positions are filled in file
    // order, so each id's list comes out ascending.
    std::vector<std::int32_t> fill(start_.begin(), start_.end() - 1);
    for (std::size_t j = 0; j < n; ++j) {
        const std::int32_t id = b_[j];
        if (count[id]) pos_[fill[id]++] = static_cast<std::int32_t>(j);
    }
    len_.assign(n, 0);
    stamp_.assign(n, 0);
}

Block LineMatcher::longest(const std::vector<std::string_view> &chunk_lines) {
    const std::int64_t la = static_cast<std::int64_t>(chunk_lines.size());
    const std::int64_t lb = static_cast<std::int64_t>(b_.size());
    a_.resize(chunk_lines.size());
    for (std::size_t i = 0; i < chunk_lines.size(); ++i)
        a_[i] = find(chunk_lines[i], hash_line(chunk_lines[i]));

    std::int64_t besti = 0, bestj = 0, bestsize = 0;
    ++row_;  // nothing of an earlier chunk counts as the previous row
    for (std::int64_t i = 0; i < la; ++i) {
        // A run length from the previous row counts only when its stamp equals prev_row. A skipped
        // row still takes a stamp, so runs cannot bridge a chunk line that is missing or popular.
        const std::uint64_t prev_row = row_;
        const std::uint64_t this_row = ++row_;
        const std::int32_t id = a_[i];
        if (id < 0) continue;
        // Slots are overwritten in ascending order, so the previous row's
        // value of slot j-1 is kept aside when j-1 was just written.
        std::int64_t last_j = -2;
        std::uint64_t saved_stamp = 0;
        std::int32_t saved_len = 0;
        for (std::int32_t p = start_[id], end = start_[id + 1]; p < end; ++p) {
            const std::int32_t j = pos_[p];
            std::int32_t before = 0;
            // This position is adjacent to the one just rewritten in this row, so its previous-row
            // value comes from the saved copy.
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
            // The test is strict, so among runs of equal length the first one found is kept.
            if (k > bestsize) {
                besti = i - k + 1;
                bestj = j - k + 1;
                bestsize = k;
            }
        }
    }
    // Popular lines never start a run, so the run is grown here over matching ids on both sides. A
    // chunk line absent from the file has id -1 and never matches.
    while (besti > 0 && bestj > 0 && a_[besti - 1] == b_[bestj - 1]) {
        --besti;
        --bestj;
        ++bestsize;
    }
    while (besti + bestsize < la && bestj + bestsize < lb && a_[besti + bestsize] == b_[bestj + bestsize])
        ++bestsize;
    return Block{besti, bestj, bestsize};
}

}  // namespace lexiscope
