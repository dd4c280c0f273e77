#include "utf8text.hpp"

#include <cstdint>
#include <cstring>

namespace chat {

namespace {

inline bool cont(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence at p, or 0 when none starts there.
inline size_t seq_len(const unsigned char *p, const unsigned char *end) {
    unsigned char c = p[0];
    size_t avail = static_cast<size_t>(end - p);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && cont(p[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (avail < 3 || !cont(p[1]) || !cont(p[2])) return 0;
        if (c == 0xE0 && p[1] < 0xA0) return 0;
        if (c == 0xED && p[1] > 0x9F) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (avail < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
        if (c == 0xF0 && p[1] < 0x90) return 0;
        if (c == 0xF4 && p[1] > 0x8F) return 0;
        return 4;
    }
    return 0;
}

}  // namespace

void drop_undecodable_utf8(std::string &buf) {
    const unsigned char *b = reinterpret_cast<const unsigned char *>(buf.data());
    const unsigned char *end = b + buf.size();
    const unsigned char *p = b;
    // ASCII runs first, sixteen bytes at a time: most source files are
    // nothing else.
    while (p < end) {
        while (end - p >= 16) {
            std::uint64_t lo, hi;
            std::memcpy(&lo, p, 8);
            std::memcpy(&hi, p + 8, 8);
            if ((lo | hi) & 0x8080808080808080ULL) break;
            p += 16;
        }
        if (p == end) break;
        if (*p < 0x80) {
            ++p;
            continue;
        }
        size_t n = seq_len(p, end);
        if (n == 0) break;
        p += n;
    }
    if (p == end) return;
    std::string out;
    out.reserve(buf.size());
    out.append(buf.data(), static_cast<size_t>(p - b));
    // A byte that cannot start a sequence is never part of a valid one, so
    // skipping one byte at a time drops exactly what the decoder drops.
    while (p < end) {
        size_t n = seq_len(p, end);
        if (n == 0) {
            ++p;
            continue;
        }
        out.append(reinterpret_cast<const char *>(p), n);
        p += n;
    }
    buf.swap(out);
}

}  // namespace chat
