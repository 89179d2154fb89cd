// What the tables over every operation code share (bad input, device
// faults, the fault campaign): the marker-filled result buffer, the amount
// and input texts each operation is called with, and the host's approved
// answers per operation, and the simulator's state holding the purchase
// that void and refund undo.
#pragma once

#include <cstddef>
#include <string>

#include "tests/integration/money_env.h"

namespace ledro::test::txn {

// Filled into the 1024-byte result buffer to show which bytes were written.
inline constexpr char kFill = '\xA5';
inline constexpr size_t kDestSize = 1024;

inline constexpr long kAmt = 1234;
inline constexpr char kVoidSrc[] = "000077";          // trace number of the purchase
inline constexpr char kRefundSrc[] = "R00000000777";  // its reference number
inline constexpr char kSettleSrc[] = "000000001234"
                                     "0001"
                                     "000000000000"
                                     "0000";

// Answers of the operations that carry no MAC, and of a confirmed reversal.
inline const std::string kSignInAnswer = "00"
                                         "000045" +
                                         PinKey() + "AAAA" + MacKey() + "BBBB";
inline const std::string kBalanceAnswer = "00"
                                          "000000012345"
                                          "123456789";
inline const std::string kSettleAnswer = "00"
                                         "000000001234"
                                         "001"
                                         "000000000000"
                                         "000"
                                         "000045";
inline const std::string kReversalAnswer = "00"
                                           "000123"
                                           "000000001234";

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

// ledro-hostsim's state file for the tables' host: it knows the terminal
// with the test's working keys and holds one open purchase of kAmt (trace
// kVoidSrc, batch 000045, reference kRefundSrc) to void or refund.
inline std::string HostStateWithOpenPurchase()
{
    return "ledro-hostsim-state 1\n"
           "next_ref 900000000001\n"
           "terminal " +
           Hex(kPosId) + " 45 " + Hex(PinKey()) + " " + Hex(MacKey()) +
           "\n"
           "card 1000000001 123456 " +
           Hex("0F0000001") +
           " 10000000 20000000 1000000 2000000\n"
           "entry P " +
           Hex(kPosId) + " 000077 000045 1000000001 R00000000777 1234 1 0 0 0 0 -1\n";
}

}  // namespace ledro::test::txn
