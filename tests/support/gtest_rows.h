// Names and printing for the rows of TEST_P tables (the GoogleTest layer
// over the kit).  A row with a `name` field is named and printed by it; a
// tuple of rows (a table combined with the signal modes, say) by its parts
// joined with '_'.
//
//   LEDRO_ROW_PRINTS_ITS_NAME(Row)      // beside the row type: gtest's PrintTo
//   LEDRO_ROW_PRINTS(Vector, v, v.key)  // a row without a name: a text of it
//   INSTANTIATE_TEST_SUITE_P(Each, Fixture, ::testing::ValuesIn(kRows),
//                            ::ledro::test::ByRowName());
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <utility>

#include "tests/support/signal_storm.h"

namespace ledro::test {

inline std::string RowName(SignalMode mode)
{
    return SignalModeName(mode);
}

template <class Row> auto RowName(const Row& row) -> decltype(std::string(row.name))
{
    return std::string(row.name);
}

template <class... Parts> std::string RowName(const std::tuple<Parts...>& parts)
{
    std::string name;
    bool first = true;
    auto add = [&](const std::string& part) {
        name += (first ? "" : "_") + part;
        first = false;
    };
    std::apply([&](const auto&... part) { (add(RowName(part)), ...); }, parts);
    return name;
}

// The name generator of INSTANTIATE_TEST_SUITE_P.
struct ByRowName {
    template <class Param> std::string operator()(const ::testing::TestParamInfo<Param>& info) const
    {
        return RowName(info.param);
    }
};

}  // namespace ledro::test

// gtest's PrintTo for a row type, declared beside it (found by its
// namespace): by the row's name, or by a text made from the row.
#define LEDRO_ROW_PRINTS(Row, row, text)                                                           \
    [[maybe_unused]] inline void PrintTo(const Row& row, std::ostream* os)                         \
    {                                                                                              \
        *os << text;                                                                               \
    }
#define LEDRO_ROW_PRINTS_ITS_NAME(Row) LEDRO_ROW_PRINTS(Row, row, ::ledro::test::RowName(row))
