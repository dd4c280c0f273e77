/*
 * Picks the lines of a cleaned buffer that may hold a match. find_all gathers every offset of each
 * required literal, and candidate_lines sorts them. It then splits the buffer at "\n", "\r\n" and
 * a lone "\r", walking a single hit cursor forward. A line is kept when a hit starts inside its
 * text. Under ignore-case, a line with a byte of 0x80 or above is also kept.
 */
#include "textfile.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace scan {

namespace {

// Case-insensitive search of a lower-cased ASCII needle.
inline bool icase_eq(const char *a, const std::string &needle) {
    // The caller guarantees needle.size() readable bytes at `a`. Only ASCII upper case is folded,
    // so the needle must already be lower-case ASCII.
    for (size_t i = 0; i < needle.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(a[i]);
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        if (c != static_cast<unsigned char>(needle[i])) return false;
    }
    return true;
}

void find_all(const std::string &buf, const Literal &lit, std::vector<size_t> &hits) {
    const std::string &n = lit.utf8;
    if (!lit.icase) {
        const std::string_view hay(buf);
        // Restarting at at + 1 finds overlapping hits: "aa" in "aaa" gives 0 and 1.
        for (size_t at = hay.find(n); at != std::string_view::npos; at = hay.find(n, at + 1))
            hits.push_back(at);
        return;
    }
    // Look for the first character in both cases, then compare the rest.
    unsigned char first = static_cast<unsigned char>(n[0]);
    // The upper-case form of the first byte; for a non-letter it equals `first`.
    unsigned char other = (first >= 'a' && first <= 'z') ? first - ('a' - 'A') : first;
    const char *base = buf.data();
    size_t size = buf.size();
    // The bound keeps the whole comparison inside the buffer.
    for (size_t i = 0; i + n.size() <= size; ++i) {
        unsigned char c = static_cast<unsigned char>(base[i]);
        if (c != first && c != other) continue;
        if (icase_eq(base + i, n)) hits.push_back(i);
    }
}

}  // namespace

void candidate_lines(const std::string &buf, const Required &required, std::vector<LineRef> &out) {
    out.clear();
    const char *b = buf.data();
    const size_t size = buf.size();
    // Without any "\r" the lines are split with memchr on "\n" alone; otherwise byte by byte.
    const bool has_cr = std::memchr(b, '\r', size) != nullptr;

    std::vector<size_t> hits;
    bool any_icase = false;
    if (required) {
        for (const Literal &lit : *required) {
            find_all(buf, lit, hits);
            any_icase |= lit.icase;
        }
        // One literal's hits come in ascending order, but several literals interleave, and the
        // line walk needs one ascending list.
        if (required->size() > 1) std::sort(hits.begin(), hits.end());
        // Under ignore-case some non-ASCII letters match ASCII ones: lines
        // with non-ASCII text are always searched then.
        if (!any_icase && hits.empty()) return;
    }
    size_t next_hit = 0;

    size_t start = 0, number = 0;
    while (start < size) {
        size_t stop;
        if (!has_cr) {
            const void *q = std::memchr(b + start, '\n', size - start);
            stop = q ? static_cast<const char *>(q) - b : size;
        } else {
            stop = start;
            while (stop < size && b[stop] != '\n' && b[stop] != '\r') ++stop;
        }
        unsigned char end = 0;
        size_t after = stop;
        if (stop < size) {
            if (b[stop] == '\n') {
                end = 1;
                after = stop + 1;
            } else if (stop + 1 < size && b[stop + 1] == '\n') {
                end = 2;
                after = stop + 2;
            } else {
                end = 3;
                after = stop + 1;
            }
        }
        ++number;
        bool wanted = !required;
        if (required) {
            while (next_hit < hits.size() && hits[next_hit] < start) ++next_hit;
            // Literals hold no line break, so a hit starting inside the text lies wholly inside
            // the line.
            if (next_hit < hits.size() && hits[next_hit] < stop) wanted = true;
            if (!wanted && any_icase) {
                for (size_t i = start; i < stop; ++i)
                    if (static_cast<unsigned char>(b[i]) >= 0x80) {
                        wanted = true;
                        break;
                    }
            }
        }
        // `number` counts every line, kept or not, so numbers stay true to the file.
        if (wanted) out.push_back(LineRef{start, stop - start, number, end});
        start = after;
    }
}

}  // namespace scan
