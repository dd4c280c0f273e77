#include "literals.hpp"

#include <algorithm>
#include <climits>

namespace scan {

namespace {

constexpr long FLAG_IGNORECASE = 2;

void append_utf8(std::string &out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// How much a disjunction narrows the search: its shortest member counts, and
// every extra member costs a pass over the file.
long score(const std::vector<Literal> &d) {
    if (d.empty()) return LONG_MIN;
    size_t shortest = SIZE_MAX;
    for (const auto &l : d) shortest = std::min(shortest, l.utf8.size());
    return static_cast<long>(shortest) * 16 - static_cast<long>(d.size());
}

Required of_sequence(py::handle seq, long flags);

// One item of a sequence: what any match of the item must contain.
Required of_item(const std::string &op, py::handle av, long flags) {
    if (op == "SUBPATTERN") {
        py::tuple t = py::reinterpret_borrow<py::tuple>(av);
        long add = t[1].cast<long>(), del = t[2].cast<long>();
        return of_sequence(t[3], (flags | add) & ~del);
    }
    if (op == "MAX_REPEAT" || op == "MIN_REPEAT" || op == "POSSESSIVE_REPEAT") {
        py::tuple t = py::reinterpret_borrow<py::tuple>(av);
        if (t[0].cast<long long>() < 1) return std::nullopt;
        return of_sequence(t[2], flags);
    }
    if (op == "ATOMIC_GROUP") return of_sequence(av, flags);
    if (op == "BRANCH") {
        py::tuple t = py::reinterpret_borrow<py::tuple>(av);
        std::vector<Literal> all;
        for (auto branch : t[1]) {
            Required r = of_sequence(branch, flags);
            if (!r) return std::nullopt;  // one branch needs nothing: nor does the whole
            all.insert(all.end(), r->begin(), r->end());
        }
        return all;
    }
    // Look-arounds, conditionals, back-references, sets, anchors: they add
    // no literal that must lie inside the match.
    return std::nullopt;
}

Required of_sequence(py::handle seq, long flags) {
    Required best;
    bool icase = flags & FLAG_IGNORECASE;
    std::string run;
    auto close_run = [&]() {
        if (run.empty()) return;
        std::vector<Literal> d{Literal{run, icase}};
        if (!best || score(d) > score(*best)) best = d;
        run.clear();
    };
    py::object items = py::reinterpret_borrow<py::object>(seq);
    if (py::hasattr(items, "data")) items = items.attr("data");
    for (auto item : items) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        std::string op = py::str(t[0]);
        if (op == "LITERAL") {
            uint32_t c = t[1].cast<uint32_t>();
            // Line breaks never lie inside a line's text as read; under
            // ignore-case only ASCII has a case rule we can apply to bytes.
            bool usable = c != '\n' && c != '\r' && (!icase || c < 0x80);
            if (usable) {
                if (icase && c >= 'A' && c <= 'Z') c += 'a' - 'A';
                append_utf8(run, c);
                continue;
            }
            close_run();
            continue;
        }
        close_run();
        Required r = of_item(op, t[1], flags);
        if (r && (!best || score(*r) > score(*best))) best = r;
    }
    close_run();
    return best;
}

}  // namespace

Required required_literals(py::handle parsed) {
    long flags = parsed.attr("state").attr("flags").cast<long>();
    Required r = of_sequence(parsed, flags);
    if (r && r->empty()) return std::nullopt;
    return r;
}

}  // namespace scan
