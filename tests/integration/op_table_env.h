// What the tables over every operation code share (bad input, device
// faults, the fault campaign): the marker-filled result buffer, the amount
// and input texts each operation is called with, and the host's approved
// answers per operation.
#pragma once

#include <cstddef>
#include <string>

#include "tests/integration/money_env.h"

namespace ledro::test::txn {

// Filled into the 1024-byte result buffer to show which bytes were written.
inline constexpr char kFill = '\xA5';
inline constexpr size_t kDestSize = 1024;

inline constexpr long kAmt = 1234;
inline constexpr char kVoidSrc[] = "000077";        // trace number of the purchase
inline constexpr char kRefundSrc[] = "R00000000777";  // its reference number
inline constexpr char kSettleSrc[] = "000000001234" "0001" "000000000000" "0000";

// Answers of the operations that carry no MAC, and of a confirmed reversal.
inline const std::string kSignInAnswer = "00" "000045" + PinKey() + "AAAA" + MacKey() + "BBBB";
inline const std::string kBalanceAnswer = "00" "000000012345" "123456789";
inline const std::string kSettleAnswer = "00" "000000001234" "001" "000000000000" "000" "000045";
inline const std::string kReversalAnswer = "00" "000123" "000000001234";

// The host's approved answer to a request of operation code op.
inline std::string ApprovedAnswerFor(long op)
{
    switch (op) {
    case 6215: return kSignInAnswer;
    case 6225: return "00";
    case 1025:
    case 71025: return kBalanceAnswer;
    case 6231: return kSettleAnswer;
    default: return ApprovedAnswer();  // purchase, void, refund
    }
}

}  // namespace ledro::test::txn
