// What the purchase and void/refund integration tests share: the written-out
// pieces of their messages, approved answers sealed with the test's MAC key,
// the 149-byte record expected from such an answer, and the doubtful text.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <string>

#include "tests/integration/txn_env.h"
#include "tests/support/bill_answer.h"

namespace ledro::test::txn {

// Written out by hand: TPDU and header, terminal id "12345678" and merchant
// id "123456789012" as hex, field 2 of the default card.
inline const std::string kTpduHeader = "6000000000"
                                       "000000000000";
inline const std::string kPosIdHex = "3132333435363738";
inline const std::string kMchntHex = "313233343536373839303132";
inline const std::string kField2 = "10"
                                   "1000000001";
inline const std::string kNoPinHex = "3030303030303030";
inline const std::string kEightZeroBytes = "0000000000000000";

// The card face number the soft terminal is scripted to read.
inline constexpr const char* kCardFace = "C0FFEE01";

inline std::string PinHex()
{
    return Hex(SoftTerm::PinBlock(kPin, kCardNo, PinKey()));
}

// Twelve decimal digits of an amount, written out.
inline std::string Amount12(long amt)
{
    std::string digits = std::to_string(amt);
    return std::string(12 - digits.size(), '0') + digits;
}

// A message from its hex text, followed by its MAC text.
inline std::string Sealed(const std::string& hex)
{
    std::string message = Unhex(hex);
    return message + MacText(message);
}

// The fields of the approved answer the tests' host sends: values the
// library has nowhere else, so each can only come from the answer.
inline BillAnswerFields HostFields()
{
    BillAnswerFields f;
    f.cardNo = "1000000001";
    f.amount = "000000001234";
    f.trace = "000123";
    f.time = "101112";
    f.date = "0704";
    f.reference = "R00000000777";
    f.terminal = "87654321";
    f.merchant = "M00000000042";
    f.batch = "000045";
    f.f63Len = "0044";
    f.cardFace = "HOSTFACE9";
    return f;
}

inline std::string ApprovedAnswer(const BillAnswerFields& f = HostFields())
{
    return BillAnswer(f, MacKey());
}

// The record expected from HostFields() (field 63 length 0044 by default):
// written out field by field, '#' after each, card face of the card read.
inline std::string ExpectedBill(const std::string& txnName,
                                const std::string& cardNoOn = "0HOSTFACE")
{
    return "00#"
           "M00000000042#"
           "87654321#" +
           Gbk("公共卡账户") + "#" + Gbk(txnName) + "#" +
           "1000000001#"
           "0704#"
           "101112#"
           "R00000000777#"
           "000045#"
           "000123#"
           "000000001234#" +
           std::string(kCardFace) + "#" + cardNoOn + "#" +
           "000000098766#"
           "000000500000#";
}

inline std::string TodayMmdd()
{
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char buf[8];
    strftime(buf, sizeof buf, "%m%d", &local);
    return buf;
}

inline bool AllDigits(const std::string& s)
{
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return !s.empty();
}

// Checks an 80-byte doubtful-transaction text at the start of dest: the
// fixed fields, a local date (today at the start or end of the run) and
// time, the trace number and the amount.
inline void ExpectDoubtful(const std::string& dest, const std::string& merchant,
                           const std::string& txnName, const std::string& trace, long amt,
                           const std::string& mmddBefore)
{
    ASSERT_GE(dest.size(), 80u);
    std::string text = dest.substr(0, 80);
    EXPECT_EQ(text.substr(0, 38),
              merchant + "#12345678#" + Gbk("公共卡账户") + "#" + Gbk(txnName) + "#")
        << Hex(text);
    EXPECT_EQ(text.substr(38, 11), "1000000001#");
    std::string mmdd = text.substr(49, 4);
    EXPECT_TRUE(mmdd == mmddBefore || mmdd == TodayMmdd()) << mmdd;
    EXPECT_EQ(text[53], '#');
    EXPECT_TRUE(AllDigits(text.substr(54, 6))) << text.substr(54, 6);
    EXPECT_EQ(text.substr(60, 8), "#" + trace + "#");
    EXPECT_EQ(text.substr(68, 12), Amount12(amt));
}

}  // namespace ledro::test::txn
