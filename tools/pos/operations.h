// The operations by their codes (the constants of include/ledro.h), shared
// by the commands and the log viewer.
#pragma once

#include "include/ledro.h"

namespace ledro::pos {

struct Operation {
    long code;
    const char* name;  // as the log viewer names it
};

inline constexpr Operation kOperations[] = {
    {LEDRO_OP_BALANCE, "balance"},
    {LEDRO_OP_BALANCE_NOPIN, "balance (no PIN)"},
    {LEDRO_OP_PURCHASE, "purchase"},
    {LEDRO_OP_PURCHASE_NOPIN, "purchase (no PIN)"},
    {LEDRO_OP_VOID_REFUND, "void/refund"},
    {LEDRO_OP_VOID_REFUND_NOPIN, "void/refund (no PIN)"},
    {LEDRO_OP_SIGN_IN, "sign-in"},
    {LEDRO_OP_SIGN_OFF, "sign-off"},
    {LEDRO_OP_SETTLE, "settlement"},
    {LEDRO_OP_1705, "request 1705"},
    {LEDRO_OP_CARD_SN, "card serial number"},
};

inline const char* OperationName(long code)
{
    for (const auto& op : kOperations)
        if (op.code == code) return op.name;
    return "no operation";
}

// Operations that carry an amount the library refuses before sending when
// it is 0 or less or above 99999.99 (9999999 fen).
inline constexpr long kMaxAmountFen = 9999999L;
inline bool CarriesAmount(long code)
{
    return code == LEDRO_OP_PURCHASE || code == LEDRO_OP_PURCHASE_NOPIN ||
           code == LEDRO_OP_VOID_REFUND || code == LEDRO_OP_VOID_REFUND_NOPIN;
}

}  // namespace ledro::pos
