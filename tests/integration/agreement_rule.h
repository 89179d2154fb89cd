// The agreement rule: the result a register got for one call, compared with
// what the card host (ledro-hostsim, asked for its books over its port)
// booked.  Shared by the agreement campaign and the fault campaign.
//
// What "agree" means, per operation:
//   purchase (with and without PIN), void, refund —
//     0: the host booked it once (one entry under the call's trace number
//        that no reversal undid, and the card's balance moved by the amount);
//     2: the doubtful text names the call's trace number, and the recipe
//        README gives for result 2 ends with the books certain: a doubtful
//        purchase is voided with that trace number, which leaves nothing
//        booked; a doubtful void or refund is sent again, which leaves it
//        booked once;
//     any other result (1, 3, 4, ...): nothing is left booked.
//   sign-in —
//     0: the terminal holds the working keys the host issued and the
//        host's batch (so a following purchase is not refused 96);
//     anything else: the terminal's keys are the ones it had (they stay
//        usable when the host issued none, and a failed sign-in never loads
//        keys nobody issued).
//   settlement —
//     0 with response code 00 in the text: the host closed the batch: the
//        record carries the host's next batch and BatSeq starts again, and
//        the totals are the host's;
//     0 with another code: the register reads a refusal (the library
//        starts the next batch all the same, and the next sign-in hands out
//        the host's open batch again): the host did not close the batch;
//     anything else: the record keeps its batch, so the register settles
//        again (a host that did close the batch settles the empty one again
//        and ends at the same next batch).
//   sign-off — 0: the host signed the terminal off.
//   balance — 0: the balance written is the host's.
//   Sign-in, sign-off, balance and settlement never give 0 when the answer
//   did not arrive whole (lost, stalled, dripped past the time-out, cut or
//   reset at any byte).
#pragma once

#include <string>

#include "sim/crypto/simcrypto.h"
#include "tests/integration/op_table_env.h"
#include "tests/support/host_books.h"

namespace ledro::test::txn {

// The master key of the host and of the soft terminal in these tests.
inline constexpr const char kAgreementMasterKey[] = "0123456789ABCDEF";

inline ledro::sim::Block AgreementMaster()
{
    ledro::sim::Block master{};
    auto m = ledro::sim::FromHex(kAgreementMasterKey);
    std::copy(m.begin(), m.end(), master.begin());
    return master;
}

// A working key as the soft terminal stores it under the master key.
inline std::string StoredKey(const std::string& clear)
{
    ledro::sim::Block in{};
    std::copy(clear.begin(), clear.end(), in.begin());
    ledro::sim::Block out = ledro::sim::DesEncrypt(AgreementMaster(), in);
    return std::string(out.begin(), out.end());
}

// The clear key, as hex, of a key the soft terminal stores (hex).
inline std::string ClearKeyHex(const std::string& storedHex)
{
    std::string stored = Unhex(storedHex);
    ledro::sim::Block in{};
    std::copy(stored.begin(), stored.end(), in.begin());
    ledro::sim::Block clear = ledro::sim::DesDecrypt(AgreementMaster(), in);
    return ledro::sim::ToHex(clear.data(), clear.size());
}

// Makes the soft terminal of env keep the test's keys under the master key,
// as the host issues them.
inline void UseMasterKey(TxnEnv& env)
{
    env.term().set("master_key", kAgreementMasterKey);
    env.term().setKeys(StoredKey(PinKey()), StoredKey(MacKey()));
}

inline std::string Six(long n)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%06ld", n);
    return buf;
}

enum class RuleOp { SignIn, SignOff, Balance, Purchase, Void, Refund, Settle };

// One call as the rule needs it.
struct RuleCall {
    RuleOp op;
    std::string trace;          // the record's trace number at the call
    std::string batch;          // the record's batch at the call
    const char* src = nullptr;  // void: trace of the purchase; refund: its reference
    bool whole = true;          // whether the host's answer could arrive whole
    std::string keysBefore;     // the terminal's stored keys before the call (hex, PIN then MAC)
    std::string settleTotals;   // settlement: the text an agreeing 0 writes
};

inline bool RuleIsMoney(RuleOp op)
{
    return op == RuleOp::Purchase || op == RuleOp::Void || op == RuleOp::Refund;
}

inline std::string StoredKeys(TxnEnv& env)
{
    return env.term().state("pin_key") + env.term().state("mac_key");
}

// "" when the result agrees with the books, else why not.  `after` holds the
// books after the call and is updated when the recipe for result 2 runs
// (through env against the host on hostPort, with the next trace number).
inline std::string Disagreement(TxnEnv& env, int hostPort, const RuleCall& call, int result,
                                const std::string& dest, const HostBooks& before, HostBooks* after)
{
    const char kind = call.op == RuleOp::Purchase ? 'P' : call.op == RuleOp::Void ? 'V' : 'R';
    const int sign = call.op == RuleOp::Purchase ? -1 : +1;
    const std::string pos = kPosId;
    const long long balanceBefore = before.publicBalance(kCardNo);
    const long long moved = after->publicBalance(kCardNo) - balanceBefore;
    const std::string record = env.term().record();
    const std::string res = std::to_string(result);
    auto terminal = [&](const HostBooks& b) {
        auto it = b.terminals.find(pos);
        return it == b.terminals.end() ? HostTerminal{} : it->second;
    };
    if (!call.whole && !RuleIsMoney(call.op) && result == 0) return "0 without a whole answer";
    switch (call.op) {
    case RuleOp::Purchase:
    case RuleOp::Void:
    case RuleOp::Refund: {
        int standing = after->standing(pos, call.trace, kind);
        if (result == 0) {
            if (standing != 1 || moved != sign * kAmt)
                return "0, but the host booked " + std::to_string(standing) +
                       " entries, balance moved " + std::to_string(moved);
            return "";
        }
        if (result != 2) {
            if (standing != 0 || moved != 0)
                return res + ", but the host booked " + std::to_string(standing) +
                       " entries, balance moved " + std::to_string(moved);
            return "";
        }
        if (dest.substr(60, 8) != "#" + call.trace + "#")
            return "2, but the doubtful text does not name the trace";
        // The recipe: void the doubtful purchase with the trace the text
        // names; send a doubtful void or refund again.
        std::string named = dest.substr(61, 6);
        const char* src = call.op == RuleOp::Purchase ? named.c_str() : call.src;
        std::string next = Six(std::stol(call.trace) + 1);
        env.ini.svrPort = hostPort;
        env.writeIni();
        env.term().setRecord(pos, next, call.batch);
        std::string recipeDest(kDestSize, kFill);
        int recipe = env.run(6105, &recipeDest, kAmt, src);
        *after = QueryHostBooks(hostPort);
        long long net = after->publicBalance(kCardNo) - balanceBefore;
        if (call.op == RuleOp::Purchase) {
            for (const auto& e : after->journal)
                if (e.kind == 'P' && e.terminal == pos && e.trace == call.trace && !e.reversed &&
                    !e.voided)
                    return "2, and the recipe's void (result " + std::to_string(recipe) +
                           ") left it booked";
            if (net != 0)
                return "2, and after the recipe's void the balance moved " + std::to_string(net);
            return "";
        }
        int booked = after->standing(pos, call.trace, kind) + after->standing(pos, next, kind);
        if (booked != 1 || net != sign * kAmt)
            return "2, and sending it again (result " + std::to_string(recipe) + ") left " +
                   std::to_string(booked) + " booked, balance moved " + std::to_string(net);
        return "";
    }
    case RuleOp::SignIn: {
        HostTerminal t = terminal(*after);
        if (result == 0) {
            if (ClearKeyHex(env.term().state("pin_key")) != t.pinKey ||
                ClearKeyHex(env.term().state("mac_key")) != t.macKey)
                return "0, but the terminal's keys are not the ones the host issued";
            if (record.substr(14, 6) != Six(t.batch))
                return "0, but batch " + record.substr(14, 6) + " is not the host's " +
                       Six(t.batch);
            return "";
        }
        if (StoredKeys(env) != call.keysBefore) return res + ", but the terminal's keys changed";
        return "";
    }
    case RuleOp::SignOff:
        if (result == 0 && !terminal(*after).pinKey.empty())
            return "0, but the host did not sign off";
        return "";
    case RuleOp::Balance:
        if (result == 0 &&
            dest.substr(0, 25) != "00#" + Amount12(after->publicBalance(kCardNo)) + "#0F0000001")
            return "0, but the balance text " + Hex(dest.substr(0, 25)) + " is not the host's";
        return "";
    case RuleOp::Settle:
        if (result == 0 && dest.substr(0, 2) != "00") {
            if (terminal(*after).batch != terminal(before).batch)
                return "0 with refusal " + Hex(dest.substr(0, 2)) +
                       ", but the host closed the batch";
            return "";
        }
        if (result == 0) {
            HostTerminal t = terminal(*after);
            if (dest.substr(0, call.settleTotals.size()) != call.settleTotals)
                return "0, but the totals " + Hex(dest.substr(0, 43)) + " are not the host's";
            if (record.substr(14, 6) != Six(t.batch) || record.substr(8, 6) != "000001")
                return "0, but the record holds batch " + record.substr(14, 6) + " trace " +
                       record.substr(8, 6) + ", the host's next batch is " + Six(t.batch);
            return "";
        }
        if (record.substr(14, 6) != call.batch)
            return res + ", but the record's batch moved to " + record.substr(14, 6);
        return "";
    }
    return "";
}

}  // namespace ledro::test::txn
