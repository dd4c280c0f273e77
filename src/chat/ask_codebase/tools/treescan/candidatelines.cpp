#include "candidatelines.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#define CANDIDATES_SSE2 1
#include <emmintrin.h>
#endif
// AVX2 where the processor has it, chosen at run time: the baseline is SSE2.
#if defined(CANDIDATES_SSE2) && (defined(__GNUC__) || defined(__clang__)) && \
    (defined(__x86_64__) || defined(__i386__))
#define CANDIDATES_AVX2 1
#include <immintrin.h>
#endif

namespace scan {

namespace {

// How common a byte is in source text, most common first: the search keys on
// the literal's two rarest bytes so that few places need a full comparison.
constexpr std::string_view BY_COMMONNESS =
    " etaisornlcdpuhm_\t.(f,)=gbv\"'yk:w-/x0*1;#ES2{}[]TRAIL>CNOD3P<F4M5U86BV9H7\\G|&+K!WY%jqX@?zJQ$Z^~`";

struct Commonness {
    unsigned char of[256];
    constexpr Commonness() : of() {
        for (int b = 0; b < 256; ++b) of[b] = b >= 0x80 ? 16 : 0;  // non-ASCII: rare in code, not unheard of
        for (size_t i = BY_COMMONNESS.size(); i-- > 0;)
            of[static_cast<unsigned char>(BY_COMMONNESS[i])] = static_cast<unsigned char>(255 - i * 2);
    }
};
constexpr Commonness COMMONNESS;
constexpr unsigned RARE = 255 - 2 * 40;  // the bytes after the first 40 above

bool is_lower_letter(unsigned char c) { return c >= 'a' && c <= 'z'; }

// One literal prepared for the search: each byte of the text matches where
// (byte | fold) == want; fold is 0x20 on an ASCII letter under ignore-case
// (only the two cases of that letter satisfy it) and 0 elsewhere.
struct Needle {
    std::string want, fold;
    size_t key1 = 0, key2 = 0;  // the two rarest positions, key1 <= key2
    size_t rarest = 0;
    bool rare = false;  // rare enough to be looked for alone

    explicit Needle(const Literal &lit) : want(lit.utf8), fold(lit.utf8.size(), '\0') {
        unsigned best1 = 1024, best2 = 1024;
        for (size_t i = 0; i < want.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(want[i]);
            unsigned score = COMMONNESS.of[c];
            if (lit.icase && is_lower_letter(c)) {
                fold[i] = 0x20;
                score += COMMONNESS.of[c - ('a' - 'A')];
            }
            if (score < best1) {
                best2 = best1;
                key2 = key1;
                best1 = score;
                key1 = i;
            } else if (score < best2) {
                best2 = score;
                key2 = i;
            }
        }
        if (want.size() == 1) key2 = key1;
        rarest = key1;
        rare = !lit.icase && best1 < RARE;
        if (key1 > key2) std::swap(key1, key2);
    }

    bool at(const char *p) const {
        for (size_t i = 0; i < want.size(); ++i)
            if ((p[i] | fold[i]) != want[i]) return false;
        return true;
    }
};

// Report every place from `at` on (one per bit of `bits`) where the whole
// needle stands.
inline void report(const char *b, const Needle &n, size_t at, uint32_t bits, std::vector<size_t> &hits) {
    for (; bits; bits &= bits - 1) {
        size_t q = at + static_cast<size_t>(std::countr_zero(bits));
        if (n.at(b + q)) hits.push_back(q);
    }
}

// The vector loops compare both key bytes for a block of places at once, and
// check a place in full only when both agree. A load reaches at most a
// block's width past a place, plus key2 < m: in bounds while the place is at
// most `last` less the width. Each gives the first place it did not look at.
#ifdef CANDIDATES_AVX2
__attribute__((target("avx2"))) size_t find_avx2(const char *b, size_t last, const Needle &n,
                                                 std::vector<size_t> &hits) {
    const __m256i w1 = _mm256_set1_epi8(n.want[n.key1]), f1 = _mm256_set1_epi8(n.fold[n.key1]);
    const __m256i w2 = _mm256_set1_epi8(n.want[n.key2]), f2 = _mm256_set1_epi8(n.fold[n.key2]);
    size_t p = 0;
    for (; last >= 63 && p <= last - 63; p += 64) {
        const char *q = b + p;
        __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + n.key1));
        __m256i y0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + n.key2));
        __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + 32 + n.key1));
        __m256i y1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + 32 + n.key2));
        __m256i lo = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(x0, f1), w1),
                                      _mm256_cmpeq_epi8(_mm256_or_si256(y0, f2), w2));
        __m256i hi = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(x1, f1), w1),
                                      _mm256_cmpeq_epi8(_mm256_or_si256(y1, f2), w2));
        if (_mm256_testz_si256(_mm256_or_si256(lo, hi), _mm256_or_si256(lo, hi))) continue;
        report(b, n, p, static_cast<uint32_t>(_mm256_movemask_epi8(lo)), hits);
        report(b, n, p + 32, static_cast<uint32_t>(_mm256_movemask_epi8(hi)), hits);
    }
    return p;
}

bool has_avx2() {
    __builtin_cpu_init();  // may run before the run-time library's own set-up
    return __builtin_cpu_supports("avx2");
}
const bool HAS_AVX2 = has_avx2();
#endif

#ifdef CANDIDATES_SSE2
size_t find_sse2(const char *b, size_t last, size_t p, const Needle &n, std::vector<size_t> &hits) {
    const __m128i w1 = _mm_set1_epi8(n.want[n.key1]), f1 = _mm_set1_epi8(n.fold[n.key1]);
    const __m128i w2 = _mm_set1_epi8(n.want[n.key2]), f2 = _mm_set1_epi8(n.fold[n.key2]);
    for (; last >= 15 && p <= last - 15; p += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + p + n.key1));
        __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + p + n.key2));
        __m128i both =
            _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(x, f1), w1), _mm_cmpeq_epi8(_mm_or_si128(y, f2), w2));
        report(b, n, p, static_cast<uint32_t>(_mm_movemask_epi8(both)), hits);
    }
    return p;
}
#endif

void find_all(const std::string &buf, const Literal &lit, std::vector<size_t> &hits) {
    const size_t m = lit.utf8.size();
    const size_t size = buf.size();
    if (m == 0 || size < m) return;
    const Needle n(lit);
    const char *b = buf.data();
    const size_t last = size - m;  // the last place a match may begin
    size_t p = 0;
    if (n.rare) {
        // The library's own byte search is the fastest way to a byte that
        // seldom occurs.
        const char key = n.want[n.rarest];
        for (;;) {
            const void *q = std::memchr(b + p + n.rarest, key, last - p + 1);
            if (!q) return;
            p = static_cast<size_t>(static_cast<const char *>(q) - b) - n.rarest;
            if (n.at(b + p)) hits.push_back(p);
            if (p++ == last) return;
        }
    }
#ifdef CANDIDATES_AVX2
    if (HAS_AVX2) p = find_avx2(b, last, n, hits);
#endif
#ifdef CANDIDATES_SSE2
    p = find_sse2(b, last, p, n, hits);
#endif
    for (; p <= last; ++p)
        if (n.at(b + p)) hits.push_back(p);
}

// The non-ASCII letters that the engine's ignore-case rules match to ASCII
// ones, in UTF-8: long s (s), Kelvin sign (k), dotted capital and dotless i.
struct Fold {
    char ascii;
    std::string_view utf8;
};
constexpr Fold FOLDS[] = {{'s', "\xC5\xBF"}, {'k', "\xE2\x84\xAA"}, {'i', "\xC4\xB0"}, {'i', "\xC4\xB1"}};

// Where `buf` holds one of the letters in `wanted` (FOLDS entries): a line
// with one may match an ignore-case literal although no ASCII text does.
void find_folds(const std::string &buf, const bool (&wanted)[std::size(FOLDS)], std::vector<size_t> &hits) {
    const char *b = buf.data();
    const size_t size = buf.size();
    auto check = [&](size_t at) {
        const std::string_view rest(b + at, size - at);
        for (size_t f = 0; f < std::size(FOLDS); ++f)
            if (wanted[f] && rest.substr(0, FOLDS[f].utf8.size()) == FOLDS[f].utf8) {
                hits.push_back(at);
                return;
            }
    };
    size_t p = 0;
#ifdef CANDIDATES_SSE2
    // Only their lead bytes are looked for; nearly all text has none.
    const __m128i c4 = _mm_set1_epi8('\xC4'), c5 = _mm_set1_epi8('\xC5'), e2 = _mm_set1_epi8('\xE2');
    for (; size >= 16 && p <= size - 16; p += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + p));
        __m128i lead = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, c4), _mm_cmpeq_epi8(x, c5)),
                                    _mm_cmpeq_epi8(x, e2));
        for (unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(lead)); bits; bits &= bits - 1)
            check(p + static_cast<size_t>(std::countr_zero(bits)));
    }
#endif
    for (; p < size; ++p) {
        unsigned char c = static_cast<unsigned char>(b[p]);
        if (c == 0xC4 || c == 0xC5 || c == 0xE2) check(p);
    }
}

}  // namespace

void candidate_lines(const std::string &buf, const Required &required, std::vector<LineRef> &out) {
    out.clear();
    const char *b = buf.data();
    const size_t size = buf.size();

    std::vector<size_t> hits;
    if (required) {
        bool folds[std::size(FOLDS)] = {};
        bool any_fold = false;
        for (const Literal &lit : *required) {
            find_all(buf, lit, hits);
            if (!lit.icase) continue;
            for (size_t f = 0; f < std::size(FOLDS); ++f)
                if (lit.utf8.find(FOLDS[f].ascii) != std::string::npos) any_fold = folds[f] = true;
        }
        // Under ignore-case a few non-ASCII letters match ASCII ones: the
        // lines that hold one are searched too.
        if (any_fold) find_folds(buf, folds, hits);
        if (hits.empty()) return;
        std::sort(hits.begin(), hits.end());
    }
    size_t next_hit = 0;
    const bool has_cr = std::memchr(b, '\r', size) != nullptr;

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
            wanted = next_hit < hits.size() && hits[next_hit] < stop;
        }
        if (wanted) out.push_back(LineRef{start, stop - start, number, end});
        start = after;
    }
}

}  // namespace scan
