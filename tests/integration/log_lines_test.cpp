// The library's log lines through Ledro_Handle against a scripted host: a
// reason for every reversal, in one line between the request and the
// reversal it decides; a failed read that left no error number says why,
// never "Success"; and no byte that came from the host or the profile
// reaches a line raw, so every line stays one line without control bytes.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/integration/money_env.h"
#include "tests/support/gtest_rows.h"

namespace ledro::test::txn {
namespace {

constexpr long kAmt = 1234;
// Operation 6105 (and 76105) serves both kinds of row below: the void rows pass this six-digit
// source, the refund rows the twelve-digit one.
const char kVoidSrc[] = "000123";
const char kRefundSrc[] = "123456789012";

// The messages of the log in order: a line record's text, or "len=N" for
// the first line of a dump record.
std::vector<std::string> Messages(const std::string& log)
{
    // The two patterns cannot match the same line: a line record has a number in its second
    // bracket, where a dump record has letters. Each has exactly one capture group, so m[1] below
    // is the message whichever of them matched.
    static const std::regex kLine(R"(^\[[^\]]*\]\[-?\d+\]\[[A-Za-z]+\]\[\d+\](.*)$)");
    static const std::regex kDump(R"(^\[[^\]]*\]\[[A-Za-z]+\]\[\d+\](len=\d+)$)");
    std::vector<std::string> out;
    // A dump's separators and byte rows match neither pattern and drop out, so a dump gives one
    // message however long it is, and positions in the result can be compared as the order of
    // events.
    for (const auto& line : SplitLines(log)) {
        std::smatch m;
        if (std::regex_match(line, m, kLine) || std::regex_match(line, m, kDump))
            out.push_back(m[1]);
    }
    return out;
}

std::string Framed(const std::string& body)
{
    // Four digits, zero-padded: a body of 148 bytes goes out as "0148" and then the body. A test
    // that cuts the framed text at 34 therefore sends 4 length characters and 30 answer bytes.
    char len[8];
    std::snprintf(len, sizeof len, "%04zu", body.size());
    return len + body;
}

std::string WithBadMac(std::string answer)
{
    // The replacement always differs from the old last byte: '0' becomes '1', anything else
    // becomes '0'. The answer must not be empty. It is taken by value, so the shared text behind
    // Approved() stays intact.
    answer.back() = answer.back() == '0' ? '1' : '0';
    return answer;
}

const std::string kReversalOk = "00" + Unhex("60000000000000000000000410") + "REVERSED-OK";

// ---------------------------------------------------------------------------
// The reason of every reversal.

struct ReasonCase {
    const char* name;
    long op;
    const char* src;
    // A plain function pointer, so the row only names the script; it is built when the test body
    // calls it, and ApprovedAnswer() is not needed while the table itself is initialized.
    HostScript (*answer)();  // the host's way with the operation's request
    int timeOut;
    const char* reason;  // the whole line after "Reversal follows: ", null: no reversal
};
LEDRO_ROW_PRINTS_ITS_NAME(ReasonCase)

const std::string& Approved()
{
    // Built on the first call and shared by the rows afterwards; they copy or cut it and never
    // change it.
    static const std::string a = ApprovedAnswer();
    return a;
}

// clang-format off
const ReasonCase kReasonCases[] = {
    {"Approved", 1105, nullptr, [] { return HostScript::Answer(Approved()); }, 2, nullptr},
    {"Refused", 1105, nullptr, [] { return HostScript::Answer("51"); }, 2, nullptr},
    {"MacMismatch", 1105, nullptr, [] { return HostScript::Answer(WithBadMac(Approved())); }, 2,
     "approved answer failed the MAC check"},
    {"ApprovedTooShortForItsMac", 1105, nullptr,
     [] { return HostScript::Answer("00" + std::string(18, '1')); }, 2,
     "approved answer too short for its MAC (20 of 21 bytes)"},
    {"AnswerOfOneByte", 1105, nullptr, [] { return HostScript::Answer("0"); }, 2,
     "answer too short for a response code (1 bytes)"},
    {"UnreadableCode", 1105, nullptr, [] { return HostScript::Answer("\x1b[" + Approved().substr(2)); },
     2, "response code unreadable"},
    {"LostBeforeTheLengthText", 1105, nullptr, [] { return HostScript().readRequest().close(); }, 2,
     "the host closed the connection before the length text"},
    {"ShortLengthTextThenClose", 1105, nullptr,
     [] { return HostScript().readRequest().send("00").pause(40).close(); }, 2,
     "the host closed the connection after a length text of 2 characters"},
    {"CutByTheHostsClose", 1105, nullptr,
     [] { return HostScript().readRequest().send(Framed(Approved()).substr(0, 34)).close(); }, 2,
     "the host closed the connection after 30 of 148 answer bytes"},
    {"CutByAReset", 1105, nullptr,
     [] { return HostScript().readRequest().send(Framed(Approved()).substr(0, 34)).pause(50).reset(); },
     2, "the answer read failed: Connection reset by peer"},
    {"NoLengthTextInTime", 1105, nullptr, [] { return HostScript().readRequest().stall(); }, 1,
     "no whole length text within the time-out"},
    {"LengthTextIncompleteInTime", 1105, nullptr,
     [] { return HostScript().readRequest().send("01").stall(); }, 1,
     "no whole length text within the time-out"},
    {"AnswerIncompleteInTime", 1105, nullptr,
     [] { return HostScript().readRequest().send(Framed(Approved()).substr(0, 34)).stall(); }, 1,
     "no whole answer within the time-out (30 of 148 bytes)"},
    {"AnnouncedAbove1024", 1105, nullptr,
     [] { return HostScript().readRequest().send("1025" + Approved()).close(); }, 2,
     "the announced answer length 1025 is above 1024"},
    {"VoidMacMismatch", 6105, kVoidSrc, [] { return HostScript::Answer(WithBadMac(Approved())); }, 2,
     "approved answer failed the MAC check"},
    {"VoidLost", 76105, kVoidSrc, [] { return HostScript().readRequest().close(); }, 2,
     "the host closed the connection before the length text"},
    {"RefundUnreadableCode", 6105, kRefundSrc, [] { return HostScript::Answer(std::string("\0\0", 2)); },
     2, "response code unreadable"},
    {"RefundRefused", 76105, kRefundSrc, [] { return HostScript::Answer("25"); }, 2, nullptr},
};
// clang-format on

class ReversalReason : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(ReversalReason, OneLineBetweenTheRequestAndItsReversal)
{
    const ReasonCase& c = GetParam();
    TxnEnv env;
    env.ini.timeOut = c.timeOut;
    // The second script answers the reversal. In rows without a reason it stays unused, which the
    // request count of 1 checks.
    ScriptedHost host({c.answer(), HostScript::Answer(kReversalOk)});
    env.useHost(host);
    std::string dest(600, kMarker);
    // The result is not looked at: this test judges only the log and the number of requests the
    // host received.
    env.run(c.op, &dest, kAmt, c.src);

    const auto messages = Messages(env.log());
    std::vector<size_t> dumps, reasons;
    for (size_t i = 0; i < messages.size(); ++i) {
        // One dump is expected for each request sent and none for an answer, so dumps[0] is the
        // operation's request and dumps[1] its reversal.
        if (messages[i].rfind("len=", 0) == 0) dumps.push_back(i);
        if (messages[i].rfind("Reversal follows: ", 0) == 0) reasons.push_back(i);
        // "Success" is what the C library's text for error number 0 says, so finding it means a
        // failure was reported from an unset errno. The check runs before the early return and so
        // covers the rows without a reversal too.
        EXPECT_EQ(messages[i].find("Success"), std::string::npos) << messages[i];
    }
    if (!c.reason) {
        EXPECT_EQ(host.requests().size(), 1u);
        EXPECT_TRUE(reasons.empty());
        return;
    }
    // These three must stop the test on failure, because the lines after them index reasons[0] and
    // dumps[1].
    ASSERT_EQ(host.requests().size(), 2u);
    ASSERT_EQ(dumps.size(), 2u);
    ASSERT_EQ(reasons.size(), 1u);
    // Compared as a whole line, so extra text after the reason fails as well.
    EXPECT_EQ(messages[reasons[0]], std::string("Reversal follows: ") + c.reason);
    EXPECT_GT(reasons[0], dumps[0]);
    EXPECT_LT(reasons[0], dumps[1]);
}

INSTANTIATE_TEST_SUITE_P(Log, ReversalReason, ::testing::ValuesIn(kReasonCases),
                         ::ledro::test::ByRowName());

// ---------------------------------------------------------------------------
// Nothing raw: control bytes from the host's answers and the profile.

struct RawCase {
    const char* name;
    long op;
    const char* src;
    std::string svrAddr;  // "" for the host's own address
    std::vector<HostScript> scripts;
    const char* line;  // a message the log must hold, or null
};
LEDRO_ROW_PRINTS_ITS_NAME(RawCase)

std::vector<RawCase> RawCases()
{
    // Made by count, because a NUL written inside a literal would end the string there; "\x1b" +
    // nul is really two bytes long.
    const std::string nul(1, '\0');
    // clang-format off
    return {
        {"BalanceRefusalLfCr", 1025, nullptr, "", {HostScript::Answer("\n\r")},
         "TXN Error respMsg[\\x0A\\x0D]"},
        {"BalanceRefusalEscNul", 71025, nullptr, "", {HostScript::Answer("\x1b" + nul)},
         "TXN Error respMsg[\\x1B\\x00]"},
        {"PurchaseCodeLfCr", 1105, nullptr, "",
         {HostScript::Answer("\n\r" + Approved().substr(2)), HostScript::Answer(kReversalOk)},
         "Error respCode[0A0D] unreadable"},
        {"VoidCodeEscNul", 6105, kVoidSrc, "",
         {HostScript::Answer("\x1b" + nul), HostScript::Answer(kReversalOk)}, nullptr},
        {"SettleCodeLf", 6231, "00000000000000000000000000000000", "",
         {HostScript::Answer("\n\n")}, nullptr},
        {"SvrAddrPosesAsACallStart", 71025, nullptr, "LedroDll begin", {},
         "connect Error ip:LedroDll\\x20begin port:{port}"},
        {"SvrAddrWithEscape", 71025, nullptr, "\x1b[2J\x7f\x01", {},
         "connect Error ip:\\x1B[2J\\x7F\\x01 port:{port}"},
    };
    // clang-format on
}

class RawBytes : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawBytes, EveryLineStaysOneLineWithoutControlBytes)
{
    const RawCase& c = GetParam();
    TxnEnv env;
    ScriptedHost host(c.scripts);
    env.useHost(host);
    if (!c.svrAddr.empty()) {
        env.ini.svrAddr = c.svrAddr;
        env.writeIni();
    }
    std::string dest(600, kMarker);
    env.run(c.op, &dest, kAmt, c.src);
    env.run(c.op, &dest, kAmt, c.src);

    const std::string log = env.log();
    ASSERT_FALSE(log.empty());
    ASSERT_EQ(log.back(), '\n');
    // Every line is a record's line: a line record, a dump's first line,
    // its separators or a dump line; none holds a byte outside 0x20..0x7E.
    static const std::regex kRecordLine(
        R"(^(\[[^\]]*\]\[-?\d+\]\[[A-Za-z]+\]\[\d+\].*|\[[^\]]*\]\[[A-Za-z]+\]\[\d+\]len=\d+|-{80}|\d{4}:.{67}:\d{4})$)");
    for (const auto& line : SplitLines(log)) {
        for (unsigned char ch : line)
            EXPECT_TRUE(ch >= 0x20 && ch <= 0x7E)
                << "byte " << static_cast<int>(ch) << " in " << line;
        EXPECT_TRUE(std::regex_match(line, kRecordLine)) << line;
    }
    // Two calls, two call starts: nothing from outside poses as one.
    const auto messages = Messages(log);
    int begins = 0;
    for (const auto& m : messages)
        if (m.find("LedroDll begin") != std::string::npos) ++begins;
    EXPECT_EQ(begins, 2);
    if (c.line) {
        std::string want = c.line;
        auto at = want.find("{port}");
        if (at != std::string::npos) want.replace(at, 6, std::to_string(env.ini.svrPort));
        EXPECT_NE(std::find(messages.begin(), messages.end(), want), messages.end()) << want;
    }
}

INSTANTIATE_TEST_SUITE_P(Log, RawBytes, ::testing::ValuesIn(RawCases()),
                         ::ledro::test::ByRowName());

}  // namespace
}  // namespace ledro::test::txn
