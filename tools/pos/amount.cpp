#include "tools/pos/amount.h"

#include <climits>
#include <cstdio>

namespace ledro::pos {

std::optional<long> ParseAmount(const std::string& text)
{
    const auto dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
    if (whole.empty() || frac.size() > 2 || (dot != std::string::npos && frac.empty()))
        return std::nullopt;
    long long fen = 0;
    for (char c : whole) {
        if (c < '0' || c > '9') return std::nullopt;
        fen = fen * 10 + (c - '0');
        if (fen > LONG_MAX) return std::nullopt;
    }
    // A missing decimal counts as zero: "5.5" runs 5, 55, 550, and "5" runs 5, 50, 500.
    for (size_t i = 0; i < 2; ++i) {
        char c = i < frac.size() ? frac[i] : '0';
        if (c < '0' || c > '9') return std::nullopt;
        fen = fen * 10 + (c - '0');
    }
    if (fen > LONG_MAX) return std::nullopt;
    return static_cast<long>(fen);
}

std::string FormatAmount(long long fen)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%lld.%02lld", fen < 0 ? "-" : "",
                  (fen < 0 ? -fen : fen) / 100, (fen < 0 ? -fen : fen) % 100);
    return buf;
}

}  // namespace ledro::pos
